#include "app/commands_weather.h"

#include "app/api_keys.h"
#include "app/commands_import.h"
#include "network/romma_import.h"
#include "network/romma_live.h"
#include "network/romma_refresh.h"
#include "store/settings.h"

namespace nvs::commands {

namespace {

constexpr std::string_view kRommaHome = "https://www.romma.fr";
constexpr ApiKeySpec kRommaKeySpec{"ROMMA", "API.Romma.env", "NVS_ROMMA_APIKEY", kRommaHome};

Result<Json, AppError> build_romma_settings(store::Db& db) {
  auto auto_refresh = store::get_app_setting(db, network::kRommaAutoSetting);
  if (!auto_refresh) return err(store::app_error_of(auto_refresh.error()));
  auto last_call = network::read_romma_last_call(db);
  if (!last_call) return err(store::app_error_of(last_call.error()));
  Json j = Json::object();
  serialize_api_key_status_entry(j, api_key_status(kRommaKeySpec));
  j["key_file"] = api_key_file_display_name(kRommaKeySpec);
  j["key_signup_url"] = kRommaHome;
  j["attribution"] = network::kRommaLiveAttribution;
  j["auto_refresh"] = *auto_refresh && **auto_refresh == "1";
  j["interval_minutes"] = network::kRommaCallIntervalSeconds / 60;
  j["last_call_utc"] = *last_call ? Json(format_utc_rfc3339(UtcInstant{**last_call, 0})) : Json(nullptr);
  j["station_page_prefix"] = network::romma_station_page_prefix();
  j["live_reference"] = network::kRommaLiveReference;
  return j;
}

}  // namespace

Reply analyze_romma(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(content, args.text("content"));
  return map_value_result(network::analyze_romma_archive(content));
}

Reply import_romma(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.record("payload", "RommaImportPayload"));
  auto read = network::deserialize_romma_import_payload(std::move(payload));
  if (!read) return reject_with_text(args.refusal("payload", read.error()));
  return outcome_reply(network::import_romma_archive(ctx.state->db, *read));
}

Reply romma_settings(const CommandContext& ctx, const CommandArgs&) {
  return map_value_result(build_romma_settings(ctx.state->db));
}

Reply set_romma_key(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(key, args.text("key"));
  auto written = store_api_key(kRommaKeySpec, key);
  if (!written) return reject_with_text(fmt_api_key_error(written.error()));
  {
    auto cache = network::lock_romma_live_cache();
    *cache = {};
  }
  if (api_key_env_present(kRommaKeySpec.env_var))
    return reject_with_text(api_key_env_override_message(*written, kRommaKeySpec.env_var));
  return map_value_result(build_romma_settings(ctx.state->db));
}

Reply set_romma_live_auto(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(enabled, args.boolean("enabled"));
  if (auto r = store::set_app_setting(ctx.state->db, network::kRommaAutoSetting, enabled ? "1" : "0"); !r)
    return map_value_result(Result<Json, AppError>(err(store::app_error_of(r.error()))));
  return map_value_result(build_romma_settings(ctx.state->db));
}

Reply romma_live_refresh(const CommandContext& ctx, const CommandArgs&) {
  store::Db& db = ctx.state->db;
  auto last_call = network::read_romma_last_call(db);
  if (!last_call) return map_value_result(Result<Json, AppError>(err(store::app_error_of(last_call.error()))));
  Result<std::string, std::string> key = err(std::string());
  if (auto found = lookup_api_key(kRommaKeySpec)) {
    key = std::move(found->value);
  } else {
    key = err(fmt_api_key_error(found.error()));
  }
  network::RommaLiveOptions options;
  auto answer = network::fetch_romma_live(key, *last_call, options);
  if (!answer) {
    std::optional<std::int64_t> attempted;
    {
      auto cache = network::lock_romma_live_cache();
      attempted = cache->last_call;
    }
    if (attempted) (void)network::write_romma_last_call(db, *attempted);
    return map_value_result(Result<Json, AppError>(err(network::romma_api_app_error(answer.error()))));
  }
  if (!answer->from_cache)
    if (auto w = network::write_romma_last_call(db, answer->fetched_at); !w)
      return map_value_result(Result<Json, AppError>(err(store::app_error_of(w.error()))));
  auto stored = network::store_romma_live_answer(db, *answer);
  if (!stored) return map_value_result(Result<Json, AppError>(err(std::move(stored.error()))));
  return answer_json(network::to_json(*stored));
}

}  // namespace nvs::commands
