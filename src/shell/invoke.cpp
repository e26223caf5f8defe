/*
 * Turns JSON values into replies and limits a reply callback to one run.
 */
#include "shell/invoke.h"

#include <atomic>
#include <memory>

namespace nvs::shell {

InvokeReply InvokeReply::json(const Json& value) {
  return json_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

ReplyFn once(ReplyFn reply) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto fn = std::make_shared<ReplyFn>(std::move(reply));
  return [done, fn](InvokeReply r) {
    // exchange returns the old value, so among racing threads exactly one sees false.
    if (done->exchange(true)) return;
    (*fn)(std::move(r));
  };
}

}  // namespace nvs::shell
