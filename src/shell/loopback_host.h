#pragma once
// The page over HTTP on 127.0.0.1 for browsers: the same assets, policy, bridge and commands as the
// window. Commands are POSTed, events flow as server-sent events; every request must carry the per-run
// token (header, query or cookie) and name this host in Host and Origin.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "extensions/content.h"
#include "shell/context.h"
#include "shell/dialogs.h"
#include "shell/invoke.h"

namespace nvs::shell {

// The content of extension panels by "{id}/{path}", as the window's panel scheme serves it.
using PanelContent = std::function<extensions::ContentResponse(std::string_view path)>;

class PageDialogs;

class LoopbackHost {
 public:
  // `dialogs` null: the host draws dialogs in the page (see PageDialogs).
  LoopbackHost(const GeneratedContext& ctx, Invoker invoker, Dialogs* dialogs, PanelContent panels = {});
  ~LoopbackHost();

  // Binds 127.0.0.1:`port` (0: any free port); returns the port.
  Result<int, std::string> bind(int port);
  // "http://127.0.0.1:PORT/?t=TOKEN"
  std::string url() const;
  const std::string& token() const;
  // Where the page finds extension panels: "/__nvsext/PANELTOKEN/". Panels are served there with their
  // policy plus a sandbox (an opaque origin), so they never reach the command bridge.
  std::string panel_base() const;
  // The dialogs drawn in the page by this host.
  Dialogs& page_dialogs();
  // Serves until stop(). Calls are handed to the main thread's loop (run_on_main), which must run.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `nivaloe-host serve [--port N] [--accept-dialogs] [args…]`: claims the single instance (a second launch
// forwards its arguments and ends with 0), serves `assets` with `invoker` and the extension panels with
// `panels`, prints the URL, and runs the main loop until SIGINT or SIGTERM. Questions, messages and file
// choices are drawn in the open page and wait for its answer (with no page open: "no" and nothing);
// --accept-dialogs answers "yes" to every question at once instead, without asking.
int run_loopback_host(const AssetTable& assets, Invoker invoker, const std::vector<std::string>& args,
                      PanelContent panels = {});

}  // namespace nvs::shell
