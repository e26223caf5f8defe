#pragma once
// Folder shell/: the GTK/WebKitGTK window, embedded page, bridge, dialogs and the loopback host. Uses the
// folders below it, never app/.
// The desktop shell: the window "main" with its web view showing the embedded page on the "nvs" scheme.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "extensions/content.h"
#include "shell/assets.h"
#include "shell/invoke.h"
#include "shell/main_thread.h"

namespace nvs::shell {

struct ShellOptions {
  std::vector<std::string> argv;  // the process's command line, argument 0 first
  Invoker invoker;                // program commands (the dispatcher)
  // Runs once on the main thread after the window is created; an error ends the process.
  std::function<Result<void, std::string>()> setup;
  // Called on the main thread with the paths of each file drop (after they are recorded).
  std::function<void(const std::vector<std::string>&)> on_drop;
  // Answers requests of the extension panels' scheme "nvsext" from the URI's path (no query); unset:
  // every request is an empty 404.
  std::function<extensions::ContentResponse(std::string_view path)> extension_content;
  // The question to ask before the window closes while writes run ("Un import est en cours…"), or
  // none when it may close at once.
  std::function<std::optional<std::string>()> busy;
  const AssetTable* assets = nullptr;  // the page; defaults to ui_assets()
  bool single_instance = true;
  bool console_to_stdout = false;  // the page's console on the standard output
};

// Start-up steps after the command line is handled: single instance (a second launch forwards its
// arguments and returns 0), the generated context on an 8 MiB thread, the window and its event loop,
// the setup step. Returns the exit code: 0 when the window was closed, 101 on a fatal error.
int run_window(ShellOptions options);

}  // namespace nvs::shell
