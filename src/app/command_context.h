#pragma once
// What every command handler receives besides its arguments, and the helpers the handlers share.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "app/app_state.h"
#include "app/command_args.h"
#include "core/json.h"
#include "app/reply.h"
#include "store/errors.h"

namespace nvs {

class TaskRuntime;

// Sends a named event with its JSON payload to the page; callable from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

// An event sink that drops every event (no page attached).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

struct CommandContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<ExtensionHost> host;
  std::shared_ptr<EventSink> events;
  TaskRuntime* runtime = nullptr;
  // Opens an allowed outside page; the system browser unless a test replaces it.
  std::function<Result<void, std::string>(const std::string& url)> open_url;
  // Only the window program installs an update package over itself; nivaloe-host refuses.
  bool installs_updates = false;
};

using CommandHandler = Reply (*)(const CommandContext& ctx, const CommandArgs& args);

// The answer of a command whose subsystem this version does not hold yet.
Reply not_available(std::string_view command);
std::string not_available_text(std::string_view command);


// Reads one argument into a new variable, or answers the call with the refusal.
#define NVS_ARG(var, expr)                                                        \
  auto var##_arg_ = (expr);                                                       \
  if (!var##_arg_) return ::nvs::reject_with_text(std::move(var##_arg_.error())); \
  auto var = std::move(*var##_arg_)

// Reads one argument only to check it.
#define NVS_ARG_CHECK(expr)                                                     \
  do {                                                                          \
    auto nvs_arg_ = (expr);                                                     \
    if (!nvs_arg_) return ::nvs::reject_with_text(std::move(nvs_arg_.error())); \
  } while (0)

}  // namespace nvs
