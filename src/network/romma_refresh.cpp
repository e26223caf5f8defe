/*
 * Stores a fetched ROMMA answer in the database and reports what happened to each measuring point.
 * For each station, store_romma_live_answer finds the points linked to its id and passes them one
 * by one to refresh_point, which rejects unusable readings, skips those another ROMMA series
 * already holds, and otherwise adds to the point's live series, creating it if needed. The
 * resulting statut drives the counters and is written out by to_json. Two further functions keep
 * the time of the last call in the application settings.
 */
#include "network/romma_refresh.h"

#include "core/helpers.h"
#include "core/utf8.h"
#include "import/network_upsert.h"
#include "store/errors.h"
#include "store/queries.h"
#include "store/series_writes.h"
#include "store/settings.h"

namespace nvs::network {
namespace {

// The stored id is trimmed in SQL but the argument is not, so the caller must pass it trimmed. One
// station may be linked to several points. The guard is declared before the statement so that it
// outlives it and the rows are read under the lock.
Result<std::vector<store::Point>, store::DbError> points_of_station(store::Db& db, std::string_view id) {
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare(std::string(store::kPointSelect) +
                                      " WHERE TRIM(pt.romma_station_id) = ?1 ORDER BY pt.name COLLATE NOCASE"));
  NVS_TRY(stmt.bind(1, id));
  return store::collect_point_rows(stmt);
}

Result<bool, store::DbError> series_holds_instant(store::Db& db, std::string_view series_id, std::int64_t seconds) {
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare("SELECT 1 FROM measurements WHERE series_id = ?1 AND timestamp_utc = ?2 LIMIT 1"));
  NVS_TRY(stmt.bind(1, series_id));
  NVS_TRY(stmt.bind(2, seconds));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  return row;
}

store::LoggerSeries new_live_series(const store::Point& point, const std::vector<store::LoggerSeries>& romma,
                                    const RommaLiveStation& station, std::int64_t fetched_at) {
  store::LoggerSeries s;
  s.id = new_uuid_v4();
  s.point_id = point.id;
  s.source_type = store::SourceType::RommaImport;
  // Takes the role of the point's first ROMMA series, or Primary when it has none.
  s.role = romma.empty() ? store::SeriesRole::Primary : romma.front().role;
  s.imported_at = UtcInstant{fetched_at, 0};
  // This reference and the trimmed station id are what refresh_point searches for. If either were
  // written differently, the next refresh would not find the series and would create another.
  s.raw_file_reference = std::string(kRommaLiveReference);
  s.clock_offset_seconds = 0;
  // romma_live_measurement stores the UTC instant as the raw timestamp too, so no clock offset
  // applies.
  s.raw_timestamp_was_utc = true;
  s.label = std::string(kRommaLiveLabel);
  s.sample_interval_seconds = 600;
  s.date_order = store::DateOrder::DayFirst;
  s.date_format_uncertain = false;
  s.station_id = std::string(utf8::trim(station.id_station));
  s.last_api_fetch_at = UtcInstant{fetched_at, 0};
  return s;
}

Result<RommaPointOutcome, AppError> refresh_point(store::Db& db, const store::Point& point,
                                                   const RommaLiveStation& station, std::string_view id,
                                                   std::int64_t fetched_at) {
  RommaPointOutcome out;
  out.point_id = point.id;
  out.point_name = point.name;
  out.project_id = point.project_id;
  auto listed = store::list_point_series(db, point.id);
  if (!listed) return err(store::app_error_of(listed.error()));
  std::vector<store::LoggerSeries> romma;
  for (auto& s : *listed)
    if (s.source_type == store::SourceType::RommaImport) romma.push_back(std::move(s));
  // Points into the romma vector, which must not be changed from here on. The first series with
  // both the live reference and this station id is taken.
  const store::LoggerSeries* live = nullptr;
  for (const auto& s : romma) {
    if (s.raw_file_reference && *s.raw_file_reference == kRommaLiveReference && s.station_id &&
        utf8::trim(*s.station_id) == id) {
      live = &s;
      break;
    }
  }
  // Set before the checks, so that an ignored reading still reports the existing live series.
  if (live) out.series_id = live->id;
  const auto ignore = [&](const char* why) {
    out.statut = "ignoree";
    out.detail = why;
    return out;
  };
  // These three checks cover the same conditions under which romma_live_measurement returns
  // nothing, which is why its result can be dereferenced further down. Keep the two in step.
  if (!station.valide) return ignore("mesure marquée non valide par ROMMA (is_valide = 0)");
  if (!station.timestamp_utc) return ignore("horodatage inutilisable");
  if (!station.temperature_celsius) return ignore("pas de température");

  const UtcInstant fetched{fetched_at, 0};
  // Looks for the same instant in the point's other ROMMA series first, so a reading already held
  // there is not stored twice. On a hit, an existing live series only has its fetch time updated,
  // and no live series is created.
  for (const auto& s : romma) {
    if (live && s.id == live->id) continue;
    auto hit = series_holds_instant(db, s.id, *station.timestamp_utc);
    if (!hit) return err(store::app_error_of(hit.error()));
    if (*hit) {
      if (live)
        if (auto r = import::set_series_last_api_fetch(db, live->id, fetched); !r) return err(std::move(r.error()));
      out.statut = "deja_dans_archive";
      return out;
    }
  }
  // The series is created together with its first measurement. new_live_series already sets the
  // fetch time, so no separate update follows.
  if (!live) {
    const store::LoggerSeries series = new_live_series(point, romma, station, fetched_at);
    auto inserted = store::insert_series_with_measurements(db, series, {*romma_live_measurement(station, series.id)});
    if (!inserted) return err(store::app_error_of(inserted.error()));
    out.series_id = series.id;
    out.statut = "ajoutee";
    return out;
  }
  auto counts = import::upsert_api_measurements(db, live->id, {*romma_live_measurement(station, live->id)});
  if (!counts) return err(std::move(counts.error()));
  if (auto r = import::set_series_last_api_fetch(db, live->id, fetched); !r) return err(std::move(r.error()));
  // An insertion takes precedence over an update; when both counts are zero the reading was
  // already there unchanged.
  out.statut = counts->inserted > 0 ? "ajoutee" : counts->updated > 0 ? "mise_a_jour" : "deja_presente";
  return out;
}

}  // namespace

Json to_json(const RommaRefreshResult& result) {
  Json j = Json::object();
  j["fetched_at"] = format_utc_rfc3339(UtcInstant{result.fetched_at, 0});
  j["from_cache"] = result.from_cache;
  Json stations = Json::array();
  for (const auto& s : result.stations) {
    Json entry = Json::object();
    entry["station"] = to_json(s.station);
    Json points = Json::array();
    for (const auto& p : s.points) {
      Json pj = Json::object();
      pj["point_id"] = p.point_id;
      pj["point_name"] = p.point_name;
      pj["project_id"] = p.project_id;
      pj["series_id"] = p.series_id ? Json(*p.series_id) : Json(nullptr);
      pj["statut"] = p.statut;
      pj["detail"] = p.detail ? Json(*p.detail) : Json(nullptr);
      points.push_back(std::move(pj));
    }
    entry["points"] = std::move(points);
    stations.push_back(std::move(entry));
  }
  j["stations"] = std::move(stations);
  j["inserted"] = result.inserted;
  j["already_present"] = result.already_present;
  j["ignored"] = result.ignored;
  j["warnings"] = result.warnings;
  j["attribution"] = kRommaLiveAttribution;
  return j;
}

// Returns nothing unless the station is marked valid and has both an instant and a temperature.
// The other readings are optional and stay empty when the station did not send them.
std::optional<store::Measurement> romma_live_measurement(const RommaLiveStation& station, std::string_view series_id) {
  if (!station.valide || !station.timestamp_utc || !station.temperature_celsius) return std::nullopt;
  store::Measurement m;
  m.series_id = store::SharedText(std::string(series_id));
  m.timestamp_utc = UtcInstant{*station.timestamp_utc, 0};
  m.raw_timestamp = m.timestamp_utc;
  m.temperature_celsius = *station.temperature_celsius;
  m.humidity_percent = station.humidity_percent;
  m.pressure_hpa = station.pressure_hpa;
  m.wind_avg_kmh = station.wind_avg_kmh;
  m.wind_gust_kmh = station.wind_gust_kmh;
  m.wind_direction_degrees = station.wind_direction_degrees;
  m.solar_radiation = station.solar_radiation;
  return m;
}

// The first database error ends the run and the partial result is not returned. A station without
// any linked point is still listed, with an empty list of points.
Result<RommaRefreshResult, AppError> store_romma_live_answer(store::Db& db, const RommaLiveAnswer& answer) {
  RommaRefreshResult result;
  result.fetched_at = answer.fetched_at;
  result.from_cache = answer.from_cache;
  result.warnings = answer.warnings;
  for (const auto& station : answer.stations) {
    RommaStationOutcome entry;
    entry.station = station;
    const std::string id(utf8::trim(station.id_station));
    if (!id.empty()) {
      auto points = points_of_station(db, id);
      if (!points) return err(store::app_error_of(points.error()));
      for (const auto& point : *points) {
        auto outcome = refresh_point(db, point, station, id, answer.fetched_at);
        if (!outcome) return err(std::move(outcome.error()));
        // The counters count points, not stations: a station linked to two points can add 2. A
        // reading that replaced a stored one ("mise_a_jour") enters none of them and shows only in
        // the point's own statut.
        if (outcome->statut == "ajoutee") ++result.inserted;
        if (outcome->statut == "deja_presente" || outcome->statut == "deja_dans_archive") ++result.already_present;
        if (outcome->statut == "ignoree") ++result.ignored;
        entry.points.push_back(std::move(*outcome));
      }
    }
    result.stations.push_back(std::move(entry));
  }
  return result;
}

Result<std::optional<std::int64_t>, store::DbError> read_romma_last_call(store::Db& db) {
  std::optional<std::string> text;
  NVS_TRY_ASSIGN(text, store::get_app_setting(db, kRommaLastCallSetting));
  if (!text) return std::optional<std::int64_t>();
  const auto seconds = parse_signed_decimal(utf8::trim(*text));
  // A stored text that is not a number, or is outside the supported dates, counts as no recorded
  // call; only a failing database read is reported as an error.
  if (!seconds || !store::in_supported_date_range(*seconds)) return std::optional<std::int64_t>();
  return seconds;
}

// Writes plain decimal Unix seconds, the form read_romma_last_call parses.
Result<void, store::DbError> write_romma_last_call(store::Db& db, std::int64_t seconds) {
  return store::set_app_setting(db, kRommaLastCallSetting, to_decimal(seconds));
}

}  // namespace nvs::network
