// nivaloe-host: the back end without a window. `call` sends commands from a shell; `serve` shows the page
// to a browser over HTTP on 127.0.0.1.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_shell.h"
#include "app/host_call.h"

namespace {

int usage() {
  std::fputs(
      "usage : nivaloe-host call NOM ARGS-JSON [NOM ARGS-JSON ...] (ARGS-JSON « - » : lus sur l'entrée standard)\n"
      "        nivaloe-host serve [--port N] [--accept-dialogs] [paquet.nvs]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view sub = argc > 1 ? argv[1] : "";
  const std::vector<std::string> rest(argv + (argc > 1 ? 2 : 1), argv + argc);
  int code = 2;
  if (sub == "call")
    code = nvs::host_call(rest);
  else if (sub == "serve")
    code = nvs::run_application_host(rest);
  else
    code = usage();
  // Shared state is never torn down while tasks may run: flush and leave.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
