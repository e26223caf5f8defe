#pragma once
// The built `nivaloe-host call` run as a separate program through the shell, with its exit code
// and both output streams collected. Header-only: it needs the test program's NVS_BINARY_DIR.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace nvs::testing {

struct HostRun {
  int code = -1;
  std::string out;
  std::string err;
};

// `s` single-quoted for the shell.
inline std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// Runs the commands `args` over the data folder `data_dir`; `env` leads the shell line
// (variable assignments, redirections).
inline HostRun run_host(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                        const std::string& env = "") {
  ScratchDir io("nvs-host-io");
  std::string cmd = env + " NVS_DATA_DIR=" + shell_quoted(data_dir.string()) + " " +
                    shell_quoted(std::string(NVS_BINARY_DIR) + "/nivaloe-host") + " call";
  for (const auto& a : args) cmd += " " + shell_quoted(a);
  cmd +=
      " >" + shell_quoted((io.path() / "out").string()) + " 2>" + shell_quoted((io.path() / "err").string());
  const int status = std::system(cmd.c_str());
  HostRun run;
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(io.path() / "out");
  run.err = read_file(io.path() / "err");
  return run;
}

}  // namespace nvs::testing
