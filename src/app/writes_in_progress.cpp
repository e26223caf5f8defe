#include "app/writes_in_progress.h"

#include <array>
#include <utility>

namespace nvs {

std::optional<WriteKind> write_kind_of(std::string_view command) {
  if (command.substr(0, 7) == "import_" || command == "share_import") return WriteKind::Import;
  if (command == "fetch_infoclimat" || command == "romma_live_refresh" || command == "cloud_sync")
    return WriteKind::Fetch;
  static constexpr std::array<std::string_view, 12> kEdits = {
      "clear_all_data", "create_demo_project", "delete_measurements", "delete_measurements_range",
      "delete_point",   "delete_project",      "delete_series",       "recalibrate_series",
      "redo_last",      "resolve_series_date_order", "undo_last",     "write_rc5"};
  for (const auto name : kEdits)
    if (command == name) return WriteKind::Edit;
  return std::nullopt;
}

WritesInProgress::Hold WritesInProgress::start(WriteKind kind) {
  {
    std::lock_guard lock(mutex_);
    ++running_[kind];
  }
  return Hold(nullptr, [this, kind](void*) {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(kind); it != running_.end() && --it->second == 0) running_.erase(it);
  });
}

std::optional<std::string> WritesInProgress::closing_question() const {
  std::lock_guard lock(mutex_);
  if (running_.empty()) return std::nullopt;
  std::string what;
  switch (running_.begin()->first) {
    case WriteKind::Import:
      what = "Un import est en cours…";
      break;
    case WriteKind::Fetch:
      what = "Une récupération de données est en cours…";
      break;
    case WriteKind::Edit:
      what = "Une modification des données est en cours…";
      break;
  }
  return what + "\n\nFermer maintenant l'interromprait et rien n'en serait gardé. Attendre sa fin, puis "
                "fermer l'application ?";
}

}  // namespace nvs
