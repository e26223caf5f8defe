/*
 * Runs bodies on threads that share one stop signal, and joins them all when the owner goes. The
 * thread list has no lock, so calls to start and stop_and_join must not overlap.
 */
#include "platform/owned_threads.h"

#include <pthread.h>

#include <system_error>

namespace nvs::platform {

OwnedThreads::~OwnedThreads() { stop_and_join(); }

Result<void, std::string> OwnedThreads::start(const std::string& name,
                                              std::function<void(const StopSignal&)> body) {
  try {
    // The thread holds its own share of the signal.
    threads_.emplace_back([signal = signal_, body = std::move(body)] { body(*signal); });
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  if (!name.empty()) pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
  return {};
}

void OwnedThreads::stop_and_join() {
  // The request must precede the joins, or they would wait for bodies never told to stop.
  signal_->request();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

}  // namespace nvs::platform
