// nivaloe-host: the back end without a window.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/host_call.h"

namespace {

int usage() {
  std::fputs("usage : nivaloe-host call NOM ARGS-JSON [NOM ARGS-JSON ...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view sub = argc > 1 ? argv[1] : "";
  int code = 2;
  if (sub == "call")
    code = nvs::host_call(std::vector<std::string>(argv + 2, argv + argc));
  else
    code = usage();
  // Shared state is never torn down while tasks may run: flush and leave.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
