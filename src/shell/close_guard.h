#pragma once
// What a request to close the window does while the program still writes: nothing ends silently.
// Idle, the window closes at once. Busy, the user is asked first; "Annuler" keeps the window, the
// other answer waits for the writes to end and then closes it.

#include <functional>
#include <optional>
#include <string>

namespace nvs::shell {

class CloseGuard {
 public:
  // The question to ask while something runs, or none when the window may close.
  using Busy = std::function<std::optional<std::string>()>;
  // Asks the question; `answer(true)` chooses to wait and close.
  using Ask = std::function<void(const std::string& question, std::function<void(bool)> answer)>;

  explicit CloseGuard(Busy busy) : busy_(std::move(busy)) {}

  // A request to close (the window's close button): true when the window may close now.
  bool request(const Ask& ask);
  // Called now and then while waiting: true once the writes have ended and the window should close.
  bool ready_to_close();
  bool waiting() const { return waiting_; }
  bool asking() const { return asking_; }

 private:
  Busy busy_;
  bool asking_ = false;
  bool waiting_ = false;
};

}  // namespace nvs::shell
