#pragma once
// Threads with an owner: each runs a body that watches one shared stop signal, and the owner, when it
// goes, asks them to stop and joins them, so that none outlives what it uses.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/stop_signal.h"

namespace nvs::platform {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  // Stops and joins every thread (see stop_and_join).
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // The signal handed to every body; shared, so that other holders may watch it too.
  const std::shared_ptr<StopSignal>& signal() const { return signal_; }

  // Starts `body` on a thread of its own, named `name` when not empty (at most 15 bytes). The error is
  // the system's message when the thread cannot start.
  Result<void, std::string> start(const std::string& name, std::function<void(const StopSignal&)> body);

  // Asks every thread to stop, then waits for each to end. Later calls find nothing to join.
  void stop_and_join();

 private:
  std::shared_ptr<StopSignal> signal_ = std::make_shared<StopSignal>();
  std::vector<std::thread> threads_;
};

}  // namespace nvs::platform
