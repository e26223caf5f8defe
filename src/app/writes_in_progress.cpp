#include "app/writes_in_progress.h"

#include <array>
#include <utility>

namespace nvs {

namespace {

struct Writer {
  std::string_view command;
  WriteKind kind;
};

// Every command run on the task runtime that writes something lasting: the store, the logger,
// files, or state on a server. Those left out only read, or refresh caches rebuilt from what is
// stored (day aggregates, map tiles), each in one transaction or one rename, or store the device's
// identity made on its first reading, which a later reading makes again.
constexpr std::array<Writer, 47> kWriters = {{
    {"share_import", WriteKind::Import},
    {"cloud_sync", WriteKind::Fetch},
    {"download_tile_area", WriteKind::Fetch},
    {"fetch_infoclimat", WriteKind::Fetch},
    {"romma_live_refresh", WriteKind::Fetch},
    {"appareil_changer", WriteKind::Edit},
    {"clear_all_data", WriteKind::Edit},
    {"cloud_set_auto_sync", WriteKind::Edit},
    {"cloud_set_project_excluded", WriteKind::Edit},
    {"create_demo_project", WriteKind::Edit},
    {"create_point", WriteKind::Edit},
    {"create_project", WriteKind::Edit},
    {"delete_measurements", WriteKind::Edit},
    {"delete_measurements_range", WriteKind::Edit},
    {"delete_point", WriteKind::Edit},
    {"delete_project", WriteKind::Edit},
    {"delete_series", WriteKind::Edit},
    {"forget_ssh_host_key", WriteKind::Edit},
    {"recalibrate_series", WriteKind::Edit},
    {"redo_last", WriteKind::Edit},
    {"resolve_series_date_order", WriteKind::Edit},
    {"save_ssh_relay_config", WriteKind::Edit},
    {"set_infoclimat_refresh_minutes", WriteKind::Edit},
    {"set_measurement_temperature", WriteKind::Edit},
    {"set_romma_live_auto", WriteKind::Edit},
    {"set_ssh_relay_enabled", WriteKind::Edit},
    {"set_update_channel", WriteKind::Edit},
    {"set_update_mode", WriteKind::Edit},
    {"set_user_name", WriteKind::Edit},
    {"skip_update_version", WriteKind::Edit},
    {"trust_ssh_host_key", WriteKind::Edit},
    {"undo_last", WriteKind::Edit},
    {"update_point", WriteKind::Edit},
    {"reset_rc5", WriteKind::Logger},
    {"stop_rc5", WriteKind::Logger},
    {"write_rc5", WriteKind::Logger},
    {"check_for_update", WriteKind::Server},
    {"cloud_login", WriteKind::Server},
    {"cloud_logout", WriteKind::Server},
    {"cloud_register", WriteKind::Server},
    {"share_create", WriteKind::Server},
    {"share_revoke", WriteKind::Server},
    {"extension_call", WriteKind::Extension},
    {"extension_install", WriteKind::Extension},
    {"extension_uninstall", WriteKind::Extension},
    {"set_extension_enabled", WriteKind::Extension},
    {"save_export_file", WriteKind::File},
}};

}  // namespace

std::optional<WriteKind> write_kind_of(std::string_view command) {
  if (command.substr(0, 7) == "import_") return WriteKind::Import;
  for (const auto& writer : kWriters)
    if (writer.command == command) return writer.kind;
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
  // The first line names the first kind running, in the order of WriteKind.
  static constexpr std::array<std::string_view, 7> kRunning = {
      "Un import est en cours…",
      "Une récupération de données est en cours…",
      "Une modification des données est en cours…",
      "Une opération sur l'enregistreur RC-5 est en cours…",
      "Un échange avec le serveur est en cours…",
      "Une opération sur une extension est en cours…",
      "L'enregistrement d'un fichier est en cours…",
  };
  const std::string what(kRunning[static_cast<std::size_t>(running_.begin()->first)]);
  return what + "\n\nFermer maintenant l'interromprait et rien n'en serait gardé. Attendre sa fin, puis "
                "fermer l'application ?";
}

}  // namespace nvs
