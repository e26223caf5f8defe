/*
 * Turns share requests into calls on the share library and its outcomes into replies. Arguments
 * are decoded first, and a malformed record is refused before any database or network work. The
 * steps that contact the share server run inside guarded(), which turns an exception into an
 * ordinary failure reply, while building a share and importing a downloaded one run outside it.
 * Expected errors travel as Result values and end in fail().
 */
#include "app/commands_share.h"

#include <exception>

#include "core/helpers.h"
#include "net/server_origin.h"
#include "platform/protector.h"
#include "share/code.h"
#include "share/create.h"
#include "share/issued.h"
#include "share/receive.h"

namespace nvs::commands {

namespace {

Reply fail(const AppError& error) { return map_unit_result(err(error)); }

// The qualified call to share::to_json is looked up where this template is defined, so an overload
// for a new type must be declared by the headers included above.
template <class T>
Reply answer(Result<T, AppError> result) {
  if (!result) return fail(result.error());
  return answer_json(share::to_json(*result));
}

share::ShareServer share_server() { return share::ShareServer{net::api_base()}; }

// count() gives ticks of the clock's own period, so the result is in seconds only as long as
// now_utc() ticks in whole seconds.
std::int64_t now_seconds() { return now_utc().time_since_epoch().count(); }

// Runs a blocking step; an unexpected failure inside it answers `aborted` with its description.
template <class F>
Reply guarded(const char* aborted, F&& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    // The prefix and the exception text are joined as they are, so each prefix carries its own
    // separator: "L'aperçu n'a pas pu aboutir : " with "timeout" reads "L'aperçu n'a pas pu
    // aboutir : timeout".
    return fail(AppError::other(std::string(aborted) + e.what()));
  } catch (...) {
    return fail(AppError::other(std::string(aborted) + "erreur inconnue"));
  }
}

}  // namespace

Reply share_create(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(value, args.take_record("request", "ShareRequest"));
  auto request = share::share_request_from_json(value);
  if (!request) return reject_with_text(args.refusal("request", request.error()));
  auto built = share::build_share(ctx.state->db, *request, now_seconds());
  if (!built) return fail(built.error());
  return guarded("Le partage n'a pas pu aboutir : ", [&] {
    return answer(share::upload_share(ctx.state->db, platform::SecretProtector::for_current_user(), share_server(),
                                      *built, request->ttl_days, request->project_id));
  });
}

Reply share_preview(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(code, args.text("code"));
  return guarded("L'aperçu n'a pas pu aboutir : ", [&] {
    auto preview = share::preview_share(share_server(), code);
    if (!preview) return fail(preview.error().to_app_error());
    return answer_json(share::to_json(*preview));
  });
}

Reply share_import(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(typed, args.text("code"));
  NVS_ARG(value, args.record("target", "ImportTarget"));
  auto target = share::import_target_from_json(value);
  if (!target) return reject_with_text(args.refusal("target", target.error()));
  auto code = share::normalize_share_code(typed);
  if (!code) return fail(code.error().to_app_error());
  std::optional<share::ShareDocument> document;
  // The outcome is read from document, not from the reply: the lambda's empty Reply{} on success
  // is dropped, and failed is returned only when document is still empty, whether through an error
  // or an exception.
  if (Reply failed = guarded("Le téléchargement n'a pas pu aboutir : ",
                             [&] {
                               auto downloaded = share::download_share(share_server(), *code);
                               if (!downloaded) return fail(downloaded.error().to_app_error());
                               document = std::move(*downloaded);
                               return Reply{};
                             });
      !document)
    return failed;
  return answer(share::import_share_document(ctx.state->db, *code, *document, *target));
}

Reply share_list_issued(const CommandContext& ctx, const CommandArgs&) {
  auto list = share::list_issued_shares(*ctx.state->db.read(), now_seconds());
  if (!list) return fail(list.error());
  return answer_json(share::to_json(*list));
}

Reply share_revoke(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(code, args.text("code"));
  return guarded("La révocation n'a pas pu aboutir : ", [&] {
    auto revoked = share::revoke_issued_share(ctx.state->db, platform::SecretProtector::for_current_user(),
                                              share_server(), code, now_seconds());
    if (!revoked) return fail(revoked.error());
    // A successful revocation answers the refreshed list, so the caller needs no second command.
    return share_list_issued(ctx, CommandArgs::from_json("share_list_issued", Json::object()));
  });
}

}  // namespace nvs::commands
