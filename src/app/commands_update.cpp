/*
 * Answers the commands for update preferences, the search for a new version, its download page and
 * the installation of a package. The preference setters store one value, then answer with the
 * whole settings object read back, so reads and writes give the page the same shape. Two values in
 * the shared state, the startup package path and the after-update flag, are handed out once, each
 * under its own mutex. A successful installation ends the process instead of answering.
 */
#include "app/commands_update.h"

#include <cstdio>
#include <cstdlib>

#include "app/external_url.h"
#include "core/identity.h"
#include "store/settings.h"
#include "update/heartbeat.h"
#include "update/install.h"
#include "update/package.h"
#include "update/update_check.h"
#include "update/version.h"

namespace nvs::commands {

namespace {

Reply settings_reply(store::Db& db) {
  auto s = update::read_update_settings(db);
  if (!s) return map_unit_result(err(store::app_error_of(s.error())));
  // The page names the maker's host (share dialog) from the origin this run talks to.
  Json answer = update::update_settings_json(*s);
  answer["server_origin"] = update::update_server_origin();
  return answer_json(std::move(answer));
}

// A failed write returns before the read. After a good one the settings come from the database
// again, so the page sees what was stored and not what it sent.
Reply store_then_settings(store::Db& db, std::string_view key, std::string_view value) {
  if (auto w = store::set_app_setting(db, key, value); !w) return map_unit_result(err(store::app_error_of(w.error())));
  return settings_reply(db);
}

// Shared by the explicit inspection and the startup package, so the page can treat both answers
// alike.
Reply inspection_reply(const std::string& path) {
  auto inspected = update::inspect_package(path);
  if (!inspected) return map_unit_result(err(std::move(inspected.error())));
  return answer_json(update::package_inspection_json(*inspected));
}

}  // namespace

Reply update_settings(const CommandContext& ctx, const CommandArgs&) {
  return settings_reply(*ctx.state->db.read());
}

Reply set_update_mode(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(mode, args.enumeration("mode", {"notify", "off"}));
  return store_then_settings(ctx.state->db, update::kModeSetting, mode);
}

Reply set_update_channel(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(channel, args.enumeration("channel", {"stable", "beta"}));
  return store_then_settings(ctx.state->db, update::kChannelSetting, channel);
}

Reply skip_update_version(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(version, args.text("version"));
  // Parsing serves only as a check; the text is stored as it was sent, not in a normalized form.
  if (!update::parse_version(version)) return map_unit_result(err(AppError::other("Version invalide : " + version)));
  return store_then_settings(ctx.state->db, update::kSkippedSetting, version);
}

// Runs on the blocking pool (see the command table): the exchange happens right here.
Reply check_for_update(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(manual, args.boolean("manual"));
  const update::UpdateServer server{update::update_server_origin(), {}};
  // The query is passed as a callback that receives the beta flag, so the choice of channel is
  // made inside the check and not in this handler.
  return map_value_result(update::check_for_update(
      ctx.state->db, manual, [&](bool beta) { return update::query_update_server(beta, server); }));
}

Reply open_update_download(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(url, args.text("url"));
  // Must stay ahead of the opener: an address refused for this server origin then never reaches a
  // browser.
  if (auto allowed = update::check_download_url(url, update::update_server_origin()); !allowed)
    return map_unit_result(err(AppError::other(allowed.error())));
  // An opener supplied by the context takes precedence; the system one is used only when none is
  // set.
  auto opened = ctx.open_url ? ctx.open_url(url) : open_url_with_system(url);
  if (!opened) return map_unit_result(err(AppError::other(browser_not_opened_text(url))));
  return map_unit_result({});
}

Reply inspect_nvs_package(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(path, args.text("path"));
  return inspection_reply(path);
}

Reply apply_nvs_package(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(path, args.text("path"));
  // Refused before the package is touched when the running program does not install updates.
  if (!ctx.installs_updates) return map_unit_result(err(AppError::other(std::string(kInstallFromTheWindow))));
  auto installed = update::install_update_package(path);
  if (!installed) return map_unit_result(err(AppError::other(installed.error())));
  // _Exit runs no atexit handlers or static destructors and may drop buffered output, so both
  // streams are flushed by hand first. It does not return, which is why no Reply follows.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

Reply get_startup_package(const CommandContext& ctx, const CommandArgs&) {
  std::optional<std::string> path;
  {
    std::lock_guard lock(ctx.state->startup_package.mutex);
    // Swapping with an empty optional reads and clears the path in one locked step, so a second
    // call finds nothing and answers null. The lock ends with the block, before the package is
    // inspected.
    path.swap(ctx.state->startup_package.value);
  }
  if (!path) return answer_json(Json(nullptr));
  return inspection_reply(*path);
}

Reply confirmer_demarrage_maj(const CommandContext&, const CommandArgs&) {
  update::confirm_update_start();
  return map_unit_result({});
}

Reply consommer_apres_maj(const CommandContext& ctx, const CommandArgs&) {
  // Confirms the start just as confirmer_demarrage_maj does, whether or not the flag below is set.
  update::confirm_update_start();
  bool was_set = false;
  {
    // Reading and resetting under one lock keeps two simultaneous calls from both seeing true.
    // Only the call that finds the flag set gets the version text.
    std::lock_guard lock(ctx.state->apres_maj.mutex);
    was_set = ctx.state->apres_maj.value;
    ctx.state->apres_maj.value = false;
  }
  if (!was_set) return respond_optional_text(std::optional<std::string>{});
  return respond_optional_text(std::optional<std::string>(std::string(identity::kVersion)));
}


}  // namespace nvs::commands
