#pragma once
// One command sent through a dispatcher and waited for, and the text of a refusal.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <variant>

#include "app/dispatcher.h"

namespace nvs::testing {

// Sends one call and waits for its answer.
inline Reply wait_for_reply(Dispatcher& dispatcher, const std::string& name, const std::string& args) {
  auto answered = std::make_shared<std::promise<Reply>>();
  auto future = answered->get_future();
  dispatcher.invoke(name, args, [answered](Reply r) { answered->set_value(std::move(r)); });
  return future.get();
}

// The rejection text of the answer to `name` (empty and a test failure when the call succeeded).
inline std::string refusal_text(const std::string& name, const Reply& r) {
  const auto* rej = std::get_if<Rejection>(&r);
  if (!rej) {
    ADD_FAILURE() << name << " was not refused";
    return {};
  }
  return rej->value.get<std::string>();
}

}  // namespace nvs::testing
