// nivaloe-host: the page and its commands over HTTP on 127.0.0.1, for browsers and for running without a
// display.

#include <iostream>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/loopback_host.h"
#include "shell/stand_in_invoker.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.front() != "serve") {
    std::cerr << "usage: nivaloe-host serve [--port N] [--accept-dialogs] [paquet.nvs]\n";
    return 2;
  }
  args.erase(args.begin());
  return nvs::shell::run_loopback_host(nvs::shell::ui_assets(), nvs::shell::not_found_invoker(), args);
}
