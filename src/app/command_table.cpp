/*
 * Maps the name of a command, as the page sends it, to the handler that answers it and to the run
 * mode that decides where that handler executes. The rows are fixed at compile time and hold plain
 * function pointers, so a handler keeps no state here and gets what it needs from its context and
 * arguments. A new row must go in at its byte-order place, not at the end. Underscore sorts before
 * the lowercase letters, which is why extension_uninstall stands before extensions_catalogue and
 * list_project_imports before list_projects; a name that is a prefix of another comes first, as
 * import_elitech does before import_elitech_xlsx.
 */
#include "app/commands_ai.h"
#include "app/commands_analysis.h"
#include "app/commands_cloud.h"
#include "app/commands_import.h"
#include "app/commands_rc5.h"
#include "app/commands_relay.h"
#include "app/commands_share.h"
#include "app/commands_shell.h"
#include "app/commands_store.h"
#include "app/commands_update.h"
#include "app/commands_weather.h"
#include "app/dispatcher.h"

namespace nvs {

namespace {

// Sorted by name for the binary search of find_command. Whatever may read or rewrite many rows
// (store edits, undo, analyses) runs on the blocking pool so that the window never waits on it.
// The page's other writes to the store, and the reads that wait for a write in progress, run on the
// ordered lane: never on the window's thread, in the order the page sent them. The undo status
// waits for an undo, which holds the history while it waits for the writer.
constexpr CommandSpec kCommands[] = {
    {"agent_analyze", RunMode::TaskPool, &commands::agent_analyze},
    {"agent_settings", RunMode::Task, &commands::agent_settings},
    {"ai_analyze_file", RunMode::TaskPool, &commands::ai_analyze_file},
    {"ai_analyze_vision", RunMode::TaskPool, &commands::ai_analyze_vision},
    {"ai_preview_parsed", RunMode::Window, &commands::ai_preview_parsed},
    {"analyze_elitech", RunMode::Task, &commands::analyze_elitech},
    {"analyze_elitech_xlsx", RunMode::Task, &commands::analyze_elitech_xlsx},
    {"analyze_infoclimat", RunMode::Task, &commands::analyze_infoclimat},
    {"analyze_romma", RunMode::Task, &commands::analyze_romma},
    {"appareil_changer", RunMode::Ordered, &commands::appareil_changer},
    {"appareil_identite", RunMode::Ordered, &commands::appareil_identite},
    {"apply_nvs_package", RunMode::Window, &commands::apply_nvs_package},
    {"build_export", RunMode::TaskPool, &commands::build_export},  // large exports stay off the window thread
    {"build_rc5_export", RunMode::Window, &commands::build_rc5_export},
    {"category_options", RunMode::Window, &commands::category_options},
    {"check_for_update", RunMode::TaskPool, &commands::check_for_update},
    {"check_rc5_clock", RunMode::TaskPool, &commands::check_rc5_clock},
    {"clear_all_data", RunMode::TaskPool, &commands::clear_all_data},
    {"clear_tiles_cache", RunMode::Window, &commands::clear_tiles_cache},
    {"cloud_login", RunMode::TaskPool, &commands::cloud_login},
    {"cloud_logout", RunMode::TaskPool, &commands::cloud_logout},
    {"cloud_project_prefs", RunMode::Task, &commands::cloud_project_prefs},
    {"cloud_register", RunMode::TaskPool, &commands::cloud_register},
    {"cloud_set_auto_sync", RunMode::Ordered, &commands::cloud_set_auto_sync},
    {"cloud_set_project_excluded", RunMode::Ordered, &commands::cloud_set_project_excluded},
    {"cloud_status", RunMode::Task, &commands::cloud_status},
    {"cloud_sync", RunMode::TaskPool, &commands::cloud_sync},
    {"confirmer_demarrage_maj", RunMode::Window, &commands::confirmer_demarrage_maj},
    {"consommer_apres_maj", RunMode::Window, &commands::consommer_apres_maj},
    {"create_demo_project", RunMode::Task, &commands::create_demo_project},
    {"create_point", RunMode::Ordered, &commands::create_point},
    {"create_project", RunMode::Ordered, &commands::create_project},
    {"cross_analysis", RunMode::TaskPool, &commands::cross_analysis},
    {"cross_monthly", RunMode::TaskPool, &commands::cross_monthly},
    {"delete_measurements", RunMode::TaskPool, &commands::delete_measurements},
    {"delete_measurements_range", RunMode::TaskPool, &commands::delete_measurements_range},
    {"delete_point", RunMode::TaskPool, &commands::delete_point},
    {"delete_project", RunMode::TaskPool, &commands::delete_project},
    {"delete_series", RunMode::TaskPool, &commands::delete_series},
    {"detect_import_format", RunMode::Window, &commands::detect_import_format},
    {"download_tile_area", RunMode::TaskPool, &commands::download_tile_area},
    {"extension_call", RunMode::TaskPool, &commands::extension_call},
    {"extension_install", RunMode::TaskPool, &commands::extension_install},
    {"extension_uninstall", RunMode::TaskPool, &commands::extension_uninstall},
    {"extensions_catalogue", RunMode::TaskPool, &commands::extensions_catalogue},
    {"fetch_infoclimat", RunMode::TaskPool, &commands::fetch_infoclimat},
    {"forget_ssh_host_key", RunMode::Ordered, &commands::forget_ssh_host_key},
    {"get_infoclimat_quota", RunMode::Window, &commands::get_infoclimat_quota},
    {"get_point", RunMode::Window, &commands::get_point},
    {"get_relais_config_status", RunMode::Task, &commands::get_relais_config_status},
    {"get_ssh_relay_status", RunMode::Task, &commands::get_ssh_relay_status},
    {"get_startup_package", RunMode::Window, &commands::get_startup_package},
    {"get_tile", RunMode::TaskPool, &commands::get_tile},
    {"get_user_name", RunMode::Window, &commands::get_user_name},
    {"identify_rc5", RunMode::TaskPool, &commands::identify_rc5},
    {"ign_altitude", RunMode::TaskPool, &commands::ign_altitude},
    {"import_ai", RunMode::Task, &commands::import_ai},
    {"import_elitech", RunMode::Task, &commands::import_elitech},
    {"import_elitech_xlsx", RunMode::Task, &commands::import_elitech_xlsx},
    {"import_infoclimat", RunMode::Task, &commands::import_infoclimat},
    {"import_manual", RunMode::Task, &commands::import_manual},
    {"import_manual_entry", RunMode::Task, &commands::import_manual_entry},
    {"import_rc5", RunMode::TaskPool, &commands::import_rc5},
    {"import_romma", RunMode::Task, &commands::import_romma},
    {"infoclimat_settings", RunMode::Task, &commands::infoclimat_settings},
    {"inspect_nvs_package", RunMode::Window, &commands::inspect_nvs_package},
    {"list_extensions", RunMode::Task, &commands::list_extensions},
    {"list_points", RunMode::Window, &commands::list_points},
    {"list_project_imports", RunMode::Task, &commands::list_project_imports},
    {"list_projects", RunMode::Window, &commands::list_projects},
    {"list_rc5_ports", RunMode::Window, &commands::list_rc5_ports},
    {"list_series", RunMode::Window, &commands::list_series},
    {"open_external_url", RunMode::Window, &commands::open_external_url},
    {"open_project", RunMode::Window, &commands::open_project},
    {"open_update_download", RunMode::Window, &commands::open_update_download},
    {"pick_ssh_key_file", RunMode::TaskPool, &commands::pick_ssh_key_file},
    {"preview_delimited", RunMode::Window, &commands::preview_delimited},
    {"project_measurement_count", RunMode::Ordered, &commands::project_measurement_count},
    {"quota_partage", RunMode::TaskPool, &commands::quota_partage},
    {"read_dropped_file", RunMode::Window, &commands::read_dropped_file},
    {"read_rc5", RunMode::TaskPool, &commands::read_rc5},
    {"recalibrate_series", RunMode::TaskPool, &commands::recalibrate_series},
    {"redo_last", RunMode::TaskPool, &commands::redo_last},
    {"rescan_rc5", RunMode::Window, &commands::rescan_rc5},
    {"reset_rc5", RunMode::TaskPool, &commands::reset_rc5},
    {"resolve_series_date_order", RunMode::TaskPool, &commands::resolve_series_date_order},
    {"romma_live_refresh", RunMode::TaskPool, &commands::romma_live_refresh},
    {"romma_settings", RunMode::Task, &commands::romma_settings},
    {"save_export_file", RunMode::TaskPool, &commands::save_export_file},
    {"save_ssh_relay_config", RunMode::Ordered, &commands::save_ssh_relay_config},
    {"series_gaps", RunMode::TaskPool, &commands::series_gaps},
    {"series_measurements_page", RunMode::Window, &commands::series_measurements_page},
    {"series_stats", RunMode::TaskPool, &commands::series_stats},
    {"set_extension_enabled", RunMode::TaskPool, &commands::set_extension_enabled},
    {"set_groq_key", RunMode::Window, &commands::set_groq_key},
    {"set_infoclimat_key", RunMode::Window, &commands::set_infoclimat_key},
    {"set_infoclimat_refresh_minutes", RunMode::Ordered, &commands::set_infoclimat_refresh_minutes},
    {"set_measurement_temperature", RunMode::Ordered, &commands::set_measurement_temperature},
    {"set_romma_key", RunMode::Window, &commands::set_romma_key},
    {"set_romma_live_auto", RunMode::Ordered, &commands::set_romma_live_auto},
    {"set_ssh_relay_enabled", RunMode::Ordered, &commands::set_ssh_relay_enabled},
    {"set_update_channel", RunMode::Ordered, &commands::set_update_channel},
    {"set_update_mode", RunMode::Ordered, &commands::set_update_mode},
    {"set_user_name", RunMode::Ordered, &commands::set_user_name},
    {"share_create", RunMode::TaskPool, &commands::share_create},
    {"share_import", RunMode::TaskPool, &commands::share_import},
    {"share_list_issued", RunMode::Task, &commands::share_list_issued},
    {"share_preview", RunMode::TaskPool, &commands::share_preview},
    {"share_revoke", RunMode::TaskPool, &commands::share_revoke},
    {"skip_update_version", RunMode::Ordered, &commands::skip_update_version},
    {"stop_rc5", RunMode::TaskPool, &commands::stop_rc5},
    {"test_ssh_relay_connection", RunMode::TaskPool, &commands::test_ssh_relay_connection},
    {"tiles_cache_info", RunMode::Task, &commands::tiles_cache_info},
    {"trust_ssh_host_key", RunMode::Ordered, &commands::trust_ssh_host_key},
    {"undo_last", RunMode::TaskPool, &commands::undo_last},
    {"undo_status", RunMode::TaskPool, &commands::undo_status},
    {"update_point", RunMode::Ordered, &commands::update_point},
    {"update_settings", RunMode::Task, &commands::update_settings},
    {"write_rc5", RunMode::TaskPool, &commands::write_rc5},
};

}  // namespace

// The span is a view, not a copy: it points into kCommands, which has static storage duration, so
// it stays valid for the whole run and can be kept by the caller. Its length comes from the array
// type, so adding or removing a row needs no count to be updated. The elements are const, so
// callers on several threads can read them without a lock. The array itself is local to this
// translation unit, which makes this function the way other code reaches the rows.
std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace nvs
