#pragma once
// The four files of a self-update, all beside the executable.

#include <filesystem>
#include <optional>
#include <string_view>

namespace nvs::update {

struct UpdatePaths {
  std::filesystem::path executable;  // the program the user starts
  std::filesystem::path previous;    // executable + ".old": the previous version during an update
  std::filesystem::path
      pending_marker;            // executable + ".maj-en-attente": a new version waits for confirmation
  std::filesystem::path failed;  // executable + ".echec": a new version moved aside by the restore
};

// Content of the pending marker; only its existence and last-write time are ever read.
inline constexpr std::string_view kPendingMarkerText = "en attente de confirmation";

UpdatePaths update_paths_from_exe(const std::filesystem::path& executable);

// Paths of the running executable; none when its path cannot be determined.
std::optional<UpdatePaths> current_update_paths();

}  // namespace nvs::update
