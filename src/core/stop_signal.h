#pragma once
// A request to stop, shared by a thread's owner and the thread: its waits end as soon as the stop is
// asked, so that the owner can join at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nvs {

class StopSignal {
 public:
  // Asks every holder to stop and ends every wait under way; later waits return at once.
  void request();
  bool requested() const { return requested_.load(); }
  // Waits `duration`, or less when the stop is asked; answers true when it was.
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable asked_;
  std::atomic<bool> requested_{false};
};

}  // namespace nvs
