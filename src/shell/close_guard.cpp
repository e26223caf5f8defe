/*
 * Lets a close through when idle, else asks; the answer sets `waiting_`, which `ready_to_close`
 * clears as it gives its single yes.
 */
#include "shell/close_guard.h"

#include <memory>

namespace nvs::shell {

bool CloseGuard::request(const Ask& ask) {
  if (asking_) return false;  // the question is already on screen
  const auto question = busy_ ? busy_() : std::nullopt;
  if (!question) return true;
  // Set before the call, since `ask` may answer before it returns.
  asking_ = true;
  ask(*question, [this](bool wait) {
    asking_ = false;
    waiting_ = wait;
  });
  return false;
}

bool CloseGuard::ready_to_close() {
  if (!waiting_ || asking_) return false;
  if (busy_ && busy_()) return false;
  waiting_ = false;
  return true;
}

}  // namespace nvs::shell
