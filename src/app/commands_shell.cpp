/*
 * Answers commands on the stored user name, the erasure of all project data and the opening of web
 * addresses. Reads borrow a database reader, while the erasure holds the undo history and the
 * database writer together so that neither can change between the two. Each handler checks its
 * input before acting and wraps any error in the same reply form as its success.
 */
#include "app/commands_shell.h"

#include "app/external_url.h"
#include "app/user_name.h"
#include "store/settings.h"

namespace nvs::commands {

namespace {

// Run in array order, from measurements up to projects, so no step leaves rows that point to an
// erased parent. Of the settings only the user name goes, and its key here must match
// kUserNameKey.
constexpr std::string_view kClearStatements[] = {
    "DELETE FROM measurements",
    "DELETE FROM logger_series",
    "DELETE FROM points",
    "DELETE FROM projects",
    "DELETE FROM app_settings WHERE key = 'user_name'",
};

// Every deletion in one transaction under one hold of the lock, so that a failure erases nothing;
// the undo and redo lists go with the data they could have restored.
Result<void, AppError> clear_all(AppState& state) {
  std::lock_guard history_lock(state.history.mutex);
  {
    auto guard = state.db.lock();
    // Declared after guard, so it is destroyed first: on an early return the transaction ends
    // while the connection is still locked.
    auto tx = store::Transaction::begin(guard.conn(), store::Transaction::Mode::Immediate);
    if (!tx) return err(store::app_error_of(tx.error()));
    for (auto sql : kClearStatements) {
      auto done = guard->exec(sql);
      if (!done) return err(store::app_error_of(done.error()));
    }
    auto committed = tx->commit();
    if (!committed) return err(store::app_error_of(committed.error()));
  }
  // Reached only after the commit, so a failed erasure keeps the undo and redo lists usable.
  state.history.undo.clear();
  state.history.redo.clear();
  return {};
}

}  // namespace

Reply get_user_name(const CommandContext& ctx, const CommandArgs&) {
  auto name = load_user_name(*ctx.state->db.read());
  if (!name) return respond_optional_text(err(store::app_error_of(name.error())));
  return respond_optional_text(std::move(*name));
}

Reply set_user_name(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(name, args.text("name"));
  auto valid = validate_user_name(name);
  if (!valid) return map_command_result(Result<std::string, AppError>(err(AppError::other(valid.error()))));
  auto stored = store::set_app_setting(ctx.state->db, kUserNameKey, *valid);
  if (!stored)
    return map_command_result(Result<std::string, AppError>(err(store::app_error_of(stored.error()))));
  // Answers the validated name that was stored, which may differ from the text received.
  return map_command_result(Result<std::string, AppError>(std::move(*valid)));
}

Reply clear_all_data(const CommandContext& ctx, const CommandArgs&) {
  return map_unit_result(clear_all(*ctx.state));
}

Reply open_external_url(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(url, args.text("url"));
  if (!external_url_allowed(url))
    return map_unit_result(err(AppError::other("Adresse non autorisée : " + url)));
  // The address check above comes first, so it covers both the opener supplied by the context and
  // the system one used when none is set.
  auto opened = ctx.open_url ? ctx.open_url(url) : open_url_with_system(url);
  if (!opened) return map_unit_result(err(AppError::other(browser_not_opened_text(url))));
  return map_unit_result({});
}

}  // namespace nvs::commands
