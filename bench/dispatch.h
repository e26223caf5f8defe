#pragma once
// Commands called as the page calls them: arguments and reply as JSON text.

#include <string>
#include <utility>
#include <variant>

#include "app/dispatcher.h"
#include "bench_util.h"

namespace nvs::bench {

// The reply's JSON text of a command answered before `invoke` returns; fails out when it is refused.
inline std::string answer_of(const nvs::Dispatcher& dispatcher, const std::string& name, const std::string& args) {
  std::string text;
  dispatcher.invoke(name, args, [&](nvs::Reply r) {
    auto* answer = std::get_if<nvs::JsonAnswer>(&r);
    if (!answer) fail(name + " refused");
    text = std::move(answer->text);
  });
  return text;
}

}  // namespace nvs::bench
