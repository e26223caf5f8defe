/*
 * Pairs a flag with a condition variable to cut timed waits short.
 */
#include "core/stop_signal.h"

namespace nvs {

void StopSignal::request() {
  {
    // Held so that the flag can't change between a waiter's check and its sleep, which would lose
    // the wake-up.
    std::lock_guard lock(mutex_);
    requested_.store(true);
  }
  asked_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  return asked_.wait_for(lock, duration, [this] { return requested_.load(); });
}

}  // namespace nvs
