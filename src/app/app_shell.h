#pragma once
// The program's commands behind the shell: the window and the loopback host both hand page calls to the
// dispatcher and carry its events to the page.

#include <memory>
#include <string>
#include <vector>

#include "app/command_context.h"
#include "app/dispatcher.h"
#include "shell/invoke.h"

namespace nvs {

// Events of the back end, sent to every page attached to the shell.
class ShellEventSink final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override;
};

// The dispatcher's answer in the shell's form.
shell::InvokeReply to_invoke_reply(Reply reply);

// The application with its window (steps after the command line): returns the exit code.
int run_application_window(const std::vector<std::string>& args, bool after_update);

// `nivaloe-host serve …`: the same back end and page over HTTP on 127.0.0.1.
int run_application_host(const std::vector<std::string>& serve_args);

}  // namespace nvs
