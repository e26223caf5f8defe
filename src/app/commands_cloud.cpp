/*
 * Answers the account and synchronization commands of the page. Registering, logging in and
 * logging out each run a cloud operation against the server and reply with the resulting account
 * status, while the preference commands work on the local database alone. Operations that contact
 * the server run inside guarded, so an exception becomes an ordinary error reply. A
 * synchronization also reports its progress through events, closed by one end event whatever the
 * outcome.
 */
#include "app/commands_cloud.h"

#include <exception>

#include "cloud/account.h"
#include "cloud/prefs.h"
#include "cloud/sync.h"
#include "net/server_origin.h"
#include "crypto/bytes.h"
#include "platform/protector.h"

namespace nvs::commands {

namespace {

// Shared by the commands that answer with an account status, so their success and error replies
// keep one shape.
Reply status_reply(Result<cloud::CloudStatus, cloud::CloudError> result) {
  if (!result) return map_unit_result(err(result.error().to_app_error()));
  return answer_json(cloud::to_json(*result));
}

// Runs an account operation; an unexpected failure inside it answers `aborted` with its description.
template <class F>
Reply guarded(const char* aborted, F&& run) {
  // The prefix and the exception text are joined, so a login that throws "timeout" answers "La
  // connexion n'a pas pu aboutir : timeout". The second handler catches thrown values that are not
  // a std::exception and so carry no description.
  try {
    return run();
  } catch (const std::exception& e) {
    return map_unit_result(err(AppError::other(std::string(aborted) + e.what())));
  } catch (...) {
    return map_unit_result(err(AppError::other(std::string(aborted) + "erreur inconnue")));
  }
}

}  // namespace

// The status, with `session_error`: why the stored session no longer opens here (null when it does).
Reply cloud_status(const CommandContext& ctx, const CommandArgs&) {
  // One reader serves both the status and the session check below.
  auto reader = ctx.state->db.read();
  auto status = cloud::read_cloud_status(*reader);
  if (!status) return status_reply(std::move(status));
  // Two levels are told apart here: a check that itself fails rejects the command, while a session
  // that does not open is a normal answer carrying its reason.
  auto problem = cloud::cloud_session_problem(*reader, platform::SecretProtector::for_current_user());
  if (!problem) return map_unit_result(err(problem.error().to_app_error()));
  Json j = cloud::to_json(*status);
  j["session_error"] = *problem ? Json(**problem) : Json(nullptr);
  return answer_json(std::move(j));
}

Reply cloud_register(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(account, args.text("account"));
  NVS_ARG(password, args.text("password"));
  NVS_ARG(invite, args.text("invite"));
  // Capturing by reference is sound because guarded runs the lambda before it returns.
  return guarded("L'enregistrement n'a pas pu aboutir : ", [&] {
    auto result = cloud::register_account(ctx.state->db, platform::SecretProtector::for_current_user(),
                                          net::api_base(), account, password, invite);
    crypto::wipe(password);
    return status_reply(std::move(result));
  });
}

Reply cloud_login(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(account, args.text("account"));
  NVS_ARG(password, args.text("password"));
  return guarded("La connexion n'a pas pu aboutir : ", [&] {
    auto result = cloud::login_account(ctx.state->db, platform::SecretProtector::for_current_user(),
                                       net::api_base(), account, password);
    crypto::wipe(password);
    return status_reply(std::move(result));
  });
}

Reply cloud_logout(const CommandContext& ctx, const CommandArgs&) {
  return guarded("La déconnexion n'a pas pu aboutir : ", [&] {
    return status_reply(
        cloud::logout_account(ctx.state->db, platform::SecretProtector::for_current_user(), net::api_base()));
  });
}

Reply cloud_sync(const CommandContext& ctx, const CommandArgs&) {
  auto events = ctx.events;
  auto reply = guarded("La synchronisation n'a pas pu aboutir : ", [&] {
    // Holds its own share of the event sink, and a missing sink does not stop the synchronization.
    auto progress = [events](const cloud::CloudProgress& p) {
      if (events) events->emit("cloud-progress", cloud::to_json(p));
    };
    auto result = cloud::run_cloud_sync(ctx.state->db, platform::SecretProtector::for_current_user(),
                                        net::api_base(), progress);
    if (!result) return map_unit_result(err(result.error().to_app_error()));
    return answer_json(cloud::to_json(*result));
  });
  // Reached after failures too, since guarded turns exceptions into a reply; the page can thus
  // always be told that progress is over. The separate try keeps a failing emit from replacing the
  // reply already obtained.
  try {
    if (events) events->emit("cloud-progress-end", Json(nullptr));
  } catch (...) {
    // the page may be gone
  }
  return reply;
}

Reply cloud_project_prefs(const CommandContext& ctx, const CommandArgs&) {
  auto prefs = cloud::cloud_project_prefs(*ctx.state->db.read());
  if (!prefs) return map_unit_result(err(std::move(prefs.error())));
  // Starting from an explicit array makes an empty set of projects answer an empty list.
  Json list = Json::array();
  for (const auto& p : *prefs) list.push_back(cloud::to_json(p));
  return answer_json(list);
}

Reply cloud_set_auto_sync(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(enabled, args.boolean("enabled"));
  return map_unit_result(cloud::set_auto_sync(ctx.state->db, enabled));
}

// The project id is read before the flag, so if both are invalid the refusal names project_id.
Reply cloud_set_project_excluded(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(project_id, args.text("project_id"));
  NVS_ARG(excluded, args.boolean("excluded"));
  return map_unit_result(cloud::set_project_excluded(ctx.state->db, project_id, excluded));
}

}  // namespace nvs::commands
