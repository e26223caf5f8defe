/*
 * Builds the settings record from the Groq key's status and the stored user name, and saves a
 * pasted key. A successful save answers with a freshly built record, so the status comes from a
 * new lookup.
 */
#include "app/agent_settings.h"

#include "app/api_keys.h"
#include "app/groq_key.h"
#include "app/user_name.h"
#include "store/errors.h"

namespace nvs {

Result<Json, AppError> build_agent_settings(store::Db& db) {
  const ApiKeySpec& spec = groq_key_source();
  const KeyStatus status = api_key_status(spec);
  auto name = load_user_name(db);
  if (!name) return err(store::app_error_of(name.error()));
  Json out = Json::object();
  out["model"] = kAgentModel;
  serialize_api_key_status_entry(out, status);
  out["key_file"] = api_key_file_display_name(spec);
  out["key_signup_url"] = spec.key_page;
  out["tokens_per_minute"] = kGroqTokensPerMinute;
  out["user_name"] = *name ? Json(**name) : Json(nullptr);
  return out;
}

Result<Json, AppError> store_groq_key(store::Db& db, std::string_view pasted) {
  const ApiKeySpec& spec = groq_key_source();
  auto written = store_api_key(spec, pasted);
  if (!written) return err(AppError::other(fmt_api_key_error(written.error())));
  // Checked after the write because lookup_api_key prefers the variable: the record would
  // otherwise describe a key other than the pasted one.
  if (api_key_env_present(spec.env_var)) {
    return err(AppError::other(api_key_env_override_message(*written, spec.env_var)));
  }
  return build_agent_settings(db);
}

}  // namespace nvs
