/*
 * Serves the Infoclimat and ROMMA networks: their settings and keys, the import of files and the
 * fetching of data over the network. Settings writers store one value, then answer with the same
 * object that the settings readers build. An Infoclimat fetch finds the target series, applies the
 * minimum wait, chooses the dates, calls the network and stores the rows, in that order. A ROMMA
 * refresh works with a last-call time held both in the database and in a cache shared under a
 * lock.
 */
#include "app/commands_weather.h"

#include "relay/relais_config.h"

#include <cmath>
#include <filesystem>

#include "app/api_keys.h"
#include "app/commands_import.h"
#include "app/external_url.h"
#include "core/json_read.h"
#include "core/text_fields.h"
#include "core/utf8.h"
#include "network/infoclimat_client.h"
#include "network/infoclimat_import.h"
#include "network/infoclimat_quota.h"
#include "network/infoclimat_store.h"
#include "network/romma_import.h"
#include "network/romma_live.h"
#include "network/romma_refresh.h"
#include "relay/relay_settings.h"
#include "store/errors.h"
#include "store/model.h"
#include "store/queries.h"
#include "store/settings.h"

namespace nvs::commands {

namespace {

constexpr std::string_view kRommaHome = "https://www.romma.fr";
// Ties the key file to an environment variable. set_romma_key tests that variable after writing
// the file, since a key may be present in both places.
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
  // Only the exact text "1" means on. A setting that was never stored, or any other text, gives
  // false; the first star tests for presence and the double star reads the text.
  j["auto_refresh"] = *auto_refresh && **auto_refresh == "1";
  j["interval_minutes"] = network::kRommaCallIntervalSeconds / 60;
  // Null tells the page that no call has been recorded yet, as distinct from a very old one.
  j["last_call_utc"] = *last_call ? Json(format_utc_rfc3339(UtcInstant{**last_call, 0})) : Json(nullptr);
  j["station_page_prefix"] = network::romma_station_page_prefix();
  j["live_reference"] = network::kRommaLiveReference;
  return j;
}

constexpr ApiKeySpec kInfoclimatKeySpec{"Infoclimat", "API.Infoclimat.env", "NVS_INFOCLIMAT_TOKEN",
                                        kInfoclimatKeyPage};

Result<Json, AppError> build_infoclimat_settings(store::Db& db) {
  auto minutes = network::load_infoclimat_refresh_minutes(db);
  if (!minutes) return err(store::app_error_of(minutes.error()));
  Json j = Json::object();
  j["refresh_min_minutes"] = *minutes;
  serialize_api_key_status_entry(j, api_key_status(kInfoclimatKeySpec));
  j["attribution"] = network::infoclimat_attribution();
  j["max_days_per_request"] = network::kInfoclimatWindowDays;
  j["key_file"] = api_key_file_display_name(kInfoclimatKeySpec);
  j["key_signup_url"] = kInfoclimatKeyPage;
  return j;
}

// The outcome is returned whole and run_fetch_infoclimat puts it into the fetch options without
// testing it, so a failed lookup is not refused at this point.
Result<std::string, std::string> infoclimat_key() {
  auto found = lookup_api_key(kInfoclimatKeySpec);
  if (!found) return err(fmt_api_key_error(found.error()));
  return std::move(found->value);
}

// Fields left empty get their defaults in run_fetch_infoclimat. There, days_back counts only for a
// first fetch without a start date, and end_date only together with start_date.
struct InfoclimatFetchPayload {
  std::string point_id;
  std::optional<std::string> station_id;
  std::optional<std::string> role;
  std::optional<std::int64_t> days_back;
  std::optional<CivilDate> start_date;
  std::optional<CivilDate> end_date;
  bool force = false;
  bool force_duplicate = false;
};

Result<InfoclimatFetchPayload, std::string> read_fetch_payload(const Json& payload) {
  InfoclimatFetchPayload p;
  JsonRecordReader r(payload);
  // The chain stops at the first field that fails, so take_error reports that field.
  const bool ok = r.text("point_id", p.point_id) && r.opt_text("station_id", p.station_id) &&
                  r.opt_text("role", p.role) && r.boolean_or_default("force", p.force) &&
                  r.boolean_or_default("force_duplicate", p.force_duplicate);
  if (!ok) return err(r.take_error());
  // Absent and null both leave the field empty. A number written as 7.0 is refused, since JSON
  // floats do not count as integers here.
  if (auto it = payload.find("days_back"); it != payload.end() && !it->is_null()) {
    if (!it->is_number_integer()) return err(std::string("invalid type for `days_back`, expected i64"));
    p.days_back = it->get<std::int64_t>();
  }
  // Pairing each name with the address of its field lets both dates share one set of rules;
  // writing through slot fills p directly.
  for (auto [name, slot] : {std::pair{"start_date", &p.start_date}, {"end_date", &p.end_date}}) {
    auto it = payload.find(name);
    if (it == payload.end() || it->is_null()) continue;
    auto date = text::deserialize_naive_date_value(*it);
    if (!date) return err(std::move(date.error()));
    *slot = *date;
  }
  return p;
}

// The day is the UTC one, not the local one: at 00:30 in Paris in summer, it is still the previous
// date.
CivilDate utc_today() { return civil_from_days(day_number(now_utc().time_since_epoch().count())); }

// The result stops at 1 January of kMinYear, so a huge n cannot lead to a date before the
// supported years.
CivilDate days_before(CivilDate day, std::int64_t n) {
  const std::int64_t min_day = days_from_civil(CivilDate{kMinYear, 1, 1});
  return civil_from_days(std::max(days_from_civil(day) - n, min_day));
}

// Text made only of whitespace counts as absent, which lets callers fall back to another source
// with one test.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// When this is called, hours.records and hours.warnings have already been moved into the stored
// answer, so neither may be read here. Warnings come from the report instead.
Json fetch_report_json(const import::ImportReport& report, const network::InfoclimatHours& hours,
                       const std::string& station, CivilDate first, CivilDate last, bool created) {
  // The report is serialized once so that its warnings, period and statistics keep their own JSON
  // form. The at() calls throw when a key is absent, so those names must stay in step with the
  // report's serializer.
  const Json full = Json(report);
  Json j = Json::object();
  j["series_id"] = report.series_id;
  j["point_id"] = report.point_id;
  j["point_name"] = report.point_name;
  j["station_id"] = station;
  // Null covers both cases: no station description at all, or one without a name.
  j["station_name"] = hours.station && hours.station->name ? Json(*hours.station->name) : Json(nullptr);
  j["window_count"] = hours.windows.size();
  j["requested_start"] = format_civil_date(first);
  j["requested_end"] = format_civil_date(last);
  j["created_series"] = created;
  j["inserted"] = report.imported_count;
  j["updated"] = report.updated_count;
  j["unchanged"] = report.unchanged_count;
  j["corrected_kept"] = report.corrected_kept_count;
  j["warning_count"] = report.warning_count;
  j["warnings"] = full.at("warnings");
  j["duplicate_count"] = hours.duplicates_removed;
  j["unreadable_complements"] = hours.unreadable_complements;
  j["sample_interval_seconds"] =
      hours.sample_interval_seconds ? Json(*hours.sample_interval_seconds) : Json(nullptr);
  j["period_start_utc"] = full.at("period_start_utc");
  j["period_end_utc"] = full.at("period_end_utc");
  j["data_license"] = hours.station && hours.station->license ? Json(*hours.station->license) : Json(nullptr);
  j["attribution"] = network::infoclimat_attribution();
  j["stats"] = full.at("stats");
  return j;
}

// Checks that need only stored data come before the request, so a refusal for a missing station or
// a short wait costs no network call.
Result<Json, AppError> run_fetch_infoclimat(const CommandContext& ctx, const InfoclimatFetchPayload& payload) {
  store::Db& db = ctx.state->db;
  auto point = store::load_point(db, payload.point_id);
  if (!point) return err(store::app_error_of(point.error()));
  // The station in the payload wins over the one attached to the point. Blanks count as absent in
  // both, so a payload of spaces falls back to the point.
  std::optional<std::string> station = trimmed_non_empty(payload.station_id);
  if (!station) station = trimmed_non_empty(point->infoclimat_station_id);
  if (!station)
    return err(AppError::other("Aucune station Infoclimat n'est rattachée à « " + point->name +
                               " ». Renseignez son identifiant (par exemple STATIC0479) dans le formulaire de "
                               "modification du point."));
  auto existing = network::find_infoclimat_series(db, point->id, *station);
  if (!existing) return err(store::app_error_of(existing.error()));
  auto minutes = network::load_infoclimat_refresh_minutes(db);
  if (!minutes) return err(store::app_error_of(minutes.error()));
  // The wait applies only when a series for this point and station exists and has a recorded call.
  // A first fetch is never held back, and force skips the test.
  if (!payload.force && *existing && (*existing)->last_api_fetch_at) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const double now_s = std::chrono::duration<double>(now).count();
    const UtcInstant last = *(*existing)->last_api_fetch_at;
    // Kept in fractional seconds so the limit is exact. If the clock was set back the value is
    // negative, which still counts as too soon.
    const double elapsed = now_s - (static_cast<double>(last.seconds) + last.nanos / 1e9);
    if (elapsed < static_cast<double>(*minutes) * 60.0) {
      // With an interval of 30 minutes and 725 seconds elapsed, whole is 12 and remaining is 18.
      // The message shows at least 0 minutes elapsed, so a negative age never appears in it.
      const std::int64_t whole = static_cast<std::int64_t>(std::trunc(elapsed / 60.0));
      const std::int64_t remaining = std::max<std::int64_t>(*minutes - whole, 1);
      return err(AppError::other("Dernier appel à l'API il y a " + std::to_string(std::max<std::int64_t>(whole, 0)) +
                                 " minute(s). L'intervalle minimal configuré est de " + std::to_string(*minutes) +
                                 " minute(s) : réessayez dans " + std::to_string(remaining) +
                                 " minute(s), ou relancez en forçant."));
    }
  }
  const CivilDate today = utc_today();
  CivilDate first = today, last = today;
  // An explicit start takes precedence over every other rule. The end is capped at today, and
  // today is used when no end is given.
  if (payload.start_date) {
    first = *payload.start_date;
    last = payload.end_date ? std::min(today, *payload.end_date) : today;
  } else if (!*existing) {
    // Today is part of the count: days_back 10 starts 9 days ago, giving 10 dates. When it is
    // absent or below 1, the start is 6 days ago, giving 7.
    first = days_before(today, payload.days_back && *payload.days_back >= 1 ? *payload.days_back - 1 : 6);
  } else {
    auto latest = network::last_measurement_utc(db, (*existing)->id);
    if (!latest) return err(store::app_error_of(latest.error()));
    // Resumes on the day of the latest measurement, not on the next one, because that day may have
    // been fetched before it was over. A series without measurements gets the 7-day default.
    first = *latest ? civil_from_days(day_number((*latest)->seconds)) : days_before(today, 6);
  }
  // Covers a start or a latest measurement later than the end. With today at 8 May and a start of
  // 10 May, the request becomes 8 May to 8 May.
  if (last < first) first = last;

  auto relay_settings = relay::load_ssh_relay_settings(db);
  if (!relay_settings) return err(std::move(relay_settings.error()));

  network::InfoclimatFetchOptions options;
  options.key = infoclimat_key();
  options.quota_path = infoclimat_quota_path();
  options.relay = *relay_settings;
  std::shared_ptr<EventSink> events = ctx.events;
  // The callback holds its own shared pointer, so the sink lives as long as the callback does.
  // Without a sink, no progress is set up.
  if (events) options.progress = [events](const Json& event) { events->emit("infoclimat-fetch-progress", event); };
  // The result is not tested until the relay refresh has been started. The pointer passed there
  // addresses the database but shares ownership of ctx.state, so the state stays alive while it is
  // held.
  auto hours = network::fetch_infoclimat_hours(*station, first, last, options);
  // The relay's signed configuration is refreshed after each fetch, whatever its outcome.
  relay::trigger_relais_config_refresh(std::shared_ptr<store::Db>(ctx.state, &ctx.state->db), *relay_settings);
  if (!hours) return err(relay::infoclimat_app_error(hours.error()));
  // Returns before anything is stored, so an empty answer does not reach the series.
  if (hours->records.empty())
    return err(AppError::other("L'API n'a renvoyé aucune mesure pour " + *station + " entre le " +
                               format_civil_date(first) + " et le " + format_civil_date(last) +
                               ". La station est peut-être hors service sur cette période."));
  // An existing series keeps its role unless the payload names one; a new series is Primary by
  // default. An unknown role is refused before storing.
  store::SeriesRole role = *existing ? (*existing)->role : store::SeriesRole::Primary;
  if (auto text = trimmed_non_empty(payload.role)) {
    auto parsed = store::parse_series_role(*text);
    if (!parsed) return err(store::app_error_of(parsed.error()));
    role = *parsed;
  }
  network::InfoclimatAnswer answer;
  answer.sample_interval_seconds = hours->sample_interval_seconds;
  answer.station = hours->station;
  answer.station_id = hours->station_id;
  // Records and warnings are moved since they are not needed again. Station, interval and
  // duplicate count are copied because the final report still reads them from hours.
  answer.records = std::move(hours->records);
  answer.warnings = std::move(hours->warnings);
  answer.station_ids = {hours->station_id};
  answer.duplicates_removed = hours->duplicates_removed;
  answer.unreadable_complements = hours->unreadable_complements;
  const UtcInstant fetched_at{now_utc().time_since_epoch().count(), 0};
  auto stored = network::store_infoclimat_measurements(db, *point, role, answer, *existing, std::nullopt,
                                                       std::nullopt, fetched_at, payload.force_duplicate);
  if (!stored) return err(std::move(stored.error()));
  Json out = Json::object();
  // A suspected duplicate is answered as a normal result with its own outcome, not as an error.
  // This branch must come first: the report is dereferenced only once there is no duplicate.
  if (const auto* d = stored->duplicate()) {
    out["outcome"] = "duplicate_suspected";
    out["duplicate"] = Json(*d);
    return out;
  }
  out["outcome"] = "fetched";
  out["report"] = fetch_report_json(*stored->report(), *hours, *station, first, last, !*existing);
  return out;
}

}  // namespace

std::filesystem::path infoclimat_quota_path() {
  const auto candidates = api_key_file_candidates(network::kInfoclimatQuotaFile);
  if (candidates.empty()) return network::kInfoclimatQuotaFile;
  for (const auto& c : candidates) {
    // The error_code overloads keep the file system from throwing: a candidate that cannot be
    // examined is passed over, and a folder that cannot be created is ignored, with the path still
    // returned.
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) return c;
  }
  std::error_code ec;
  std::filesystem::create_directories(candidates.front().parent_path(), ec);
  return candidates.front();
}

Reply infoclimat_settings(const CommandContext& ctx, const CommandArgs&) {
  return map_value_result(build_infoclimat_settings(*ctx.state->db.read()));
}

Reply set_infoclimat_refresh_minutes(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(minutes, args.integer("minutes"));
  // Both ends are accepted. The test uses the constant while the message spells out 10080, which
  // is 7 × 24 × 60, so a change to the limit must reach the text too.
  if (minutes < 1 || minutes > network::kInfoclimatRefreshMax)
    return map_value_result(Result<Json, AppError>(err(AppError::other(
        "Intervalle hors bornes : " + std::to_string(minutes) +
        " minute(s). Attendu entre 1 et 10080 minutes (7 jours)."))));
  if (auto r = store::set_app_setting(ctx.state->db, network::kInfoclimatRefreshSetting, std::to_string(minutes)); !r)
    return map_value_result(Result<Json, AppError>(err(store::app_error_of(r.error()))));
  return map_value_result(build_infoclimat_settings(ctx.state->db));
}

Reply set_infoclimat_key(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(key, args.text("key"));
  auto written = store_api_key(kInfoclimatKeySpec, key);
  if (!written) return reject_with_text(fmt_api_key_error(written.error()));
  // The key is already in its file at this point, so this rejection does not mean that nothing was
  // saved. It reports that the environment variable is also present.
  if (api_key_env_present(kInfoclimatKeySpec.env_var))
    return reject_with_text(api_key_env_override_message(*written, kInfoclimatKeySpec.env_var));
  return map_value_result(build_infoclimat_settings(*ctx.state->db.read()));
}

Reply get_infoclimat_quota(const CommandContext&, const CommandArgs&) {
  // Uses the same path that a fetch puts into its options, so the count shown is the one the
  // fetches work with.
  return answer_json(network::to_json(network::load_infoclimat_quota(infoclimat_quota_path())));
}

Reply analyze_infoclimat(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(content, args.text_view("content"));
  NVS_ARG(station_id, args.opt_text("station_id"));
  std::optional<std::string_view> station;
  // The view points into station_id, which lives until the handler returns; the analysis must
  // finish within this call.
  if (station_id) station = *station_id;
  return map_value_result(network::analyze_infoclimat_file(content, station));
}

Reply import_infoclimat(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.take_record("payload", "InfoclimatImportPayload"));
  network::InfoclimatImportPayload p;
  JsonRecordReader r(payload);
  // Unlike in a fetch, the role is required here. The chain stops at the first bad field, and that
  // field's error is the one reported.
  const bool ok = r.text("point_id", p.point_id) && r.take_text("content", p.content) &&
                  r.opt_text("file_name", p.file_name) && r.text("role", p.role) &&
                  r.opt_text("station_id", p.station_id) && r.opt_text("label", p.label) &&
                  r.boolean_or_default("append_to_existing", p.append_to_existing) &&
                  r.boolean_or_default("force_duplicate", p.force_duplicate);
  if (!ok) return reject_with_text(args.refusal("payload", r.take_error()));
  return outcome_reply(network::import_infoclimat_file(ctx.state->db, std::move(p)));
}

Reply fetch_infoclimat(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.record("payload", "InfoclimatFetchPayload"));
  auto p = read_fetch_payload(payload);
  if (!p) return reject_with_text(args.refusal("payload", p.error()));
  return map_value_result(run_fetch_infoclimat(ctx, *p));
}

Reply analyze_romma(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(content, args.text_view("content"));
  return map_value_result(network::analyze_romma_archive(content));
}

Reply import_romma(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.take_record("payload", "RommaImportPayload"));
  // The payload is given up to the reader, so it must not be used after this line.
  auto read = network::deserialize_romma_import_payload(std::move(payload));
  if (!read) return reject_with_text(args.refusal("payload", read.error()));
  return outcome_reply(network::import_romma_archive(ctx.state->db, *read));
}

Reply romma_settings(const CommandContext& ctx, const CommandArgs&) {
  return map_value_result(build_romma_settings(*ctx.state->db.read()));
}

Reply set_romma_key(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(key, args.text("key"));
  auto written = store_api_key(kRommaKeySpec, key);
  if (!written) return reject_with_text(fmt_api_key_error(written.error()));
  {
    // A new key empties the live cache, so an answer obtained with the former key is not kept. The
    // last call recorded in the database is untouched. The block releases the lock before the
    // settings are read.
    auto cache = network::lock_romma_live_cache();
    *cache = {};
  }
  if (api_key_env_present(kRommaKeySpec.env_var))
    return reject_with_text(api_key_env_override_message(*written, kRommaKeySpec.env_var));
  return map_value_result(build_romma_settings(*ctx.state->db.read()));
}

Reply set_romma_live_auto(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(enabled, args.boolean("enabled"));
  // Written as "1" or "0" because build_romma_settings compares with exactly "1".
  if (auto r = store::set_app_setting(ctx.state->db, network::kRommaAutoSetting, enabled ? "1" : "0"); !r)
    return map_value_result(Result<Json, AppError>(err(store::app_error_of(r.error()))));
  return map_value_result(build_romma_settings(ctx.state->db));
}

Reply romma_live_refresh(const CommandContext& ctx, const CommandArgs&) {
  store::Db& db = ctx.state->db;
  auto last_call = network::read_romma_last_call(db);
  if (!last_call) return map_value_result(Result<Json, AppError>(err(store::app_error_of(last_call.error()))));
  // Starts as an error and is then replaced by the key or by the lookup failure. A missing key is
  // not rejected here: the fetch receives it along with the last call and settles the outcome.
  Result<std::string, std::string> key = err(std::string());
  if (auto found = lookup_api_key(kRommaKeySpec)) {
    key = std::move(found->value);
  } else {
    key = err(fmt_api_key_error(found.error()));
  }
  network::RommaLiveOptions options;
  auto answer = network::fetch_romma_live(key, *last_call, options);
  if (!answer) {
    // A failed fetch may still have used up a call, so the time held in the cache is saved as
    // well. It is copied out under the lock, which is released before the database write.
    std::optional<std::int64_t> attempted;
    {
      auto cache = network::lock_romma_live_cache();
      attempted = cache->last_call;
    }
    // A failure to save the time is deliberately dropped, so that the page gets the network error
    // and not a secondary one.
    if (attempted) (void)network::write_romma_last_call(db, *attempted);
    return map_value_result(Result<Json, AppError>(err(network::romma_api_app_error(answer.error()))));
  }
  // An answer from the cache made no new call, so the recorded time must not move. It is still
  // passed to the store step below.
  if (!answer->from_cache)
    if (auto w = network::write_romma_last_call(db, answer->fetched_at); !w)
      return map_value_result(Result<Json, AppError>(err(store::app_error_of(w.error()))));
  auto stored = network::store_romma_live_answer(db, *answer);
  if (!stored) return map_value_result(Result<Json, AppError>(err(std::move(stored.error()))));
  return answer_json(network::to_json(*stored));
}

}  // namespace nvs::commands
