/*
 * Builds the file names of a self-update by appending fixed suffixes to the executable's whole
 * path, so /opt/app gives /opt/app.old in the same directory.
 */
#include "update/update_paths.h"

#include "platform/process.h"

namespace nvs::update {

UpdatePaths update_paths_from_exe(const std::filesystem::path& executable) {
  const std::string& base = executable.native();
  return UpdatePaths{executable, base + ".old", base + ".maj-en-attente", base + ".echec"};
}

std::optional<UpdatePaths> current_update_paths() {
  auto exe = platform::current_exe_path();
  if (!exe) return std::nullopt;
  return update_paths_from_exe(*exe);
}

}  // namespace nvs::update
