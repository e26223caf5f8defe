/*
 * Writes the records of an Infoclimat answer into the database and builds the import report, next
 * to the queries a fetch needs beforehand. A caller passes the series to extend, or none, and that
 * choice selects between an upsert and the creation of a new series. Both ways then share the same
 * end: note the fetch time, refresh the daily figures and report from them. Failures return at
 * once, so a step runs only if those before it succeeded.
 */
#include "network/infoclimat_store.h"

#include <charconv>

#include "analysis/stats.h"
#include "core/helpers.h"
#include "core/utf8.h"
#include "import/fingerprint.h"
#include "import/network_upsert.h"
#include "import/persist.h"
#include "network/infoclimat_client.h"
#include "store/aggregates.h"
#include "store/series_writes.h"
#include "store/settings.h"

namespace nvs::network {

namespace {

// The received and corrected instants are the same, since Infoclimat times are already UTC and
// need no clock offset. The record's source text is not carried over.
store::Measurement measurement_of(const InfoclimatRecord& r) {
  store::Measurement m;
  m.timestamp_utc = UtcInstant{r.timestamp_utc.seconds, r.timestamp_utc.nanos};
  m.raw_timestamp = m.timestamp_utc;
  m.temperature_celsius = r.temperature;
  m.humidity_percent = r.humidity;
  m.rssi_dbm = r.rssi;
  m.battery = r.battery;
  return m;
}

}  // namespace

std::string infoclimat_attribution() {
  return "Données Infoclimat (" + std::string(kInfoclimatDomain) + ") — CC BY-NC, réutilisation non commerciale";
}

Result<std::optional<store::LoggerSeries>, store::DbError> find_infoclimat_series(store::Db& db,
                                                                                  std::string_view point_id,
                                                                                  std::string_view station_id) {
  // The guard lives until the function returns, so the lock covers both preparing and running the
  // statement.
  auto guard = db.lock();
  store::Stmt stmt;
  // The count is summed from the per-month totals in series_months instead of counting
  // measurements. COALESCE turns the NULL sum of a series without months into 0.
  NVS_TRY_ASSIGN(stmt, guard->prepare(
                           "SELECT s.*, (SELECT COALESCE(SUM(n), 0) FROM series_months WHERE series_id = s.id) "
                           "AS measurement_count FROM logger_series s WHERE s.point_id = ?1 AND s.source_type = "
                           "'InfoclimatApi' AND s.station_id = ?2 ORDER BY s.imported_at DESC LIMIT 1"));
  return store::query_optional_series(stmt, point_id, station_id);
}

Result<std::int64_t, store::DbError> load_infoclimat_refresh_minutes(store::Db& db) {
  std::optional<std::string> stored;
  NVS_TRY_ASSIGN(stored, store::get_app_setting(db, kInfoclimatRefreshSetting));
  // A failed read is returned as an error, but a missing or unusable setting falls back to the
  // default.
  if (!stored) return kInfoclimatRefreshDefault;
  std::string_view text = utf8::trim(*stored);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text such as "60 min" leaves a tail unread and a number too large sets ec; both give the
  // default.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > kInfoclimatRefreshMax)
    return kInfoclimatRefreshDefault;
  return value;
}

Result<std::optional<UtcInstant>, store::DbError> last_measurement_utc(store::Db& db, std::string_view series_id) {
  auto guard = db.lock();
  store::Stmt stmt;
  NVS_TRY_ASSIGN(stmt, guard->prepare("SELECT MAX(timestamp_utc) FROM measurements WHERE series_id = ?1"));
  NVS_TRY(stmt.bind(1, series_id));
  bool row = false;
  NVS_TRY_ASSIGN(row, stmt.step());
  // MAX over no rows still returns one row, holding NULL, so the null test is what detects an
  // empty series.
  if (!row || stmt.is_null(0)) return std::optional<UtcInstant>();
  std::optional<UtcInstant> value;
  NVS_TRY_ASSIGN(value, store::read_optional_instant(stmt, 0));
  return value;
}

// With `existing` set, rows are merged into that series and `label`, `raw_file_reference` and
// `role` do not change it; they describe a new series only, though `role` also goes into the
// report.
Result<import::ImportOutcome, AppError> store_infoclimat_measurements(
    store::Db& db, const store::Point& point, store::SeriesRole role, const InfoclimatAnswer& answer,
    const std::optional<store::LoggerSeries>& existing, std::optional<std::string> raw_file_reference,
    std::optional<std::string> label, std::optional<UtcInstant> fetched_at, bool force_duplicate) {
  const auto& records = answer.records;
  // Chosen before anything is written, because both ways and the report use the same id.
  const std::string series_id = existing ? existing->id : new_uuid_v4();
  std::optional<NaiveDateTime> earliest, latest;
  if (!records.empty()) {
    earliest = records.front().timestamp_utc;
    latest = records.front().timestamp_utc;
    // The bounds are searched for, so they hold whatever the order of the records.
    for (const auto& r : records) {
      earliest = std::min(*earliest, r.timestamp_utc);
      latest = std::max(*latest, r.timestamp_utc);
    }
  }
  auto fp = import::start_content_fingerprint(records.size(), earliest, latest);
  // Rows enter in list order with time, temperature and humidity. Signal and battery are left out,
  // so a difference in those alone gives the same fingerprint.
  for (const auto& r : records) import::add_content_fingerprint_row(fp, r.timestamp_utc.seconds, r.temperature, r.humidity);
  std::string fingerprint = import::finish_content_fingerprint(fp);

  // Only a new series is checked: fetching again into an existing one is expected to overlap.
  // `force_duplicate` skips the check.
  if (!existing && !force_duplicate) {
    auto duplicate = import::find_duplicate_import(db, point, fingerprint, records.size());
    // Two levels are tested: first whether the search failed, then whether it found a duplicate. A
    // find ends here, before any write.
    if (!duplicate) return err(store::app_error_of(duplicate.error()));
    if (*duplicate) return import::ImportOutcome::duplicate_suspected(std::move(**duplicate));
  }

  import::ApiUpsertCounts counts;
  if (existing) {
    std::vector<store::Measurement> rows;
    rows.reserve(records.size());
    for (const auto& r : records) rows.push_back(measurement_of(r));
    auto upserted = import::upsert_api_measurements(db, series_id, rows);
    if (!upserted) return err(std::move(upserted.error()));
    counts = *upserted;
  } else {
    store::LoggerSeries series;
    series.id = series_id;
    series.point_id = point.id;
    series.source_type = store::SourceType::InfoclimatApi;
    series.role = role;
    series.imported_at = UtcInstant{now_utc().time_since_epoch().count(), 0};
    series.raw_file_reference = std::move(raw_file_reference);
    series.clock_offset_seconds = 0;
    series.raw_timestamp_was_utc = true;
    series.label = std::move(label);
    series.sample_interval_seconds = answer.sample_interval_seconds;
    series.date_order = store::DateOrder::DayFirst;
    series.date_format_uncertain = false;
    if (answer.station) series.data_license = answer.station->license;
    series.station_id = answer.station_id;
    series.last_api_fetch_at = fetched_at;
    series.content_fingerprint = fingerprint;
    // Each measurement is made as it is written: the records are never held twice.
    auto inserted = store::insert_series_streamed(
        db, series, records.size(), [&](std::size_t i, store::Measurement& m) { m = measurement_of(records[i]); });
    if (!inserted) return err(store::app_error_of(inserted.error()));
    counts.inserted = *inserted;
    // Records not inserted are counted as unchanged: 24 records with 20 inserted leave 4.
    counts.unchanged = records.size() - *inserted;
  }
  // Comes after the measurements are stored, so a failed write never marks an existing series as
  // freshly fetched.
  if (fetched_at) {
    if (auto r = import::set_series_last_api_fetch(db, series_id, *fetched_at); !r) return err(std::move(r.error()));
  }
  // The days are those of the whole series, so the statistics and period in the report can reach
  // beyond this answer's records.
  auto days = store::refresh_and_read_series_days(db, store::kSeriesDaysQuery, series_id);
  if (!days) return err(store::app_error_of(days.error()));

  import::ImportReport report;
  report.series_id = series_id;
  report.point_id = point.id;
  report.point_name = point.name;
  report.source_type = store::SourceType::InfoclimatApi;
  report.role = role;
  report.imported_count = counts.inserted;
  report.updated_count = counts.updated;
  report.unchanged_count = counts.unchanged;
  report.corrected_kept_count = counts.kept_corrections;
  // Each warning stands for one skipped record, hence the equal counts. They are taken from the
  // full list, before the report's copy is limited to 100.
  report.skipped_count = answer.warnings.size();
  report.warning_count = answer.warnings.size();
  report.duplicate_count = answer.duplicates_removed;
  report.warnings = answer.warnings;
  import::take_first_warnings(report.warnings, 100);
  report.stats = analysis::series_stats_from_days(*days);
  report.period_start_utc = report.stats.first_utc;
  report.period_end_utc = report.stats.last_utc;
  report.clock_offset_seconds = 0;
  report.raw_timestamp_was_utc = true;
  report.sample_interval_seconds = answer.sample_interval_seconds;
  report.date_order.order = store::DateOrder::DayFirst;
  report.date_order.iso_hits = records.size();
  report.date_format_uncertain = false;
  // Left out for an existing series, whose content is not just this answer. The new series took
  // its own copy earlier, so moving the text is fine here.
  if (!existing) report.content_fingerprint = std::move(fingerprint);
  // Forcing means nothing when extending a series, since no duplicate check was due.
  report.forced_duplicate = force_duplicate && !existing;
  if (answer.station) report.data_license = answer.station->license;
  report.attribution = infoclimat_attribution();
  return import::ImportOutcome::imported(import::box_import_report(std::move(report)));
}

}  // namespace nvs::network
