/*
 * Turns one finished memory read into what the page shows and what the database stores.
 * make_reading stamps the read with an identifier and the computer's clock; from then on the
 * reading is passed as const. build_rc5_analysis flattens it into one JSON object, with
 * build_curve reducing the rows to a bounded number of points. import_reading hands the full rows,
 * not the curve, to the shared import routine.
 */
#include "logger/reading.h"

#include <cmath>
#include <limits>

#include "core/helpers.h"
#include "core/json_read.h"
#include "core/utf8.h"
#include "import/elitech_import.h"
#include "import/jumps.h"
#include "import/persist.h"
#include "logger/clock_check.h"

namespace nvs::rc5 {

namespace {

// An absent text becomes JSON null, so the key is still present.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void to_json(Json& j, const CurveBucket& b) {
  j = Json::object();
  j["raw_timestamp"] = format_naive_datetime(b.raw_timestamp);
  j["average_celsius"] = b.average_celsius;
  j["min_celsius"] = b.min_celsius;
  j["max_celsius"] = b.max_celsius;
  j["count"] = b.count;
}

std::vector<CurveBucket> build_curve(const std::vector<import::ParsedMeasurement>& rows) {
  std::vector<CurveBucket> curve;
  const std::size_t n = rows.size();
  if (n == 0) return curve;
  // Rounds up so that the curve never exceeds kCurveBuckets. With 4000 rows, 5499 / 1500 gives 3
  // rows per bucket and 1334 buckets, the last holding a single row; up to 1500 rows, each row is
  // its own bucket.
  const std::size_t size = std::max<std::size_t>(1, (n + kCurveBuckets - 1) / kCurveBuckets);
  curve.reserve((n + size - 1) / size);
  for (std::size_t from = 0; from < n; from += size) {
    const std::size_t to = std::min(n, from + size);
    CurveBucket b;
    b.raw_timestamp = rows[from].raw_timestamp;
    double sum = 0;
    // Starting at the infinities lets the first real value replace both. A bucket with nothing but
    // NaN keeps them.
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (std::size_t i = from; i < to; ++i) {
      const double t = rows[i].temperature_celsius;
      // A NaN is still added, so it makes the bucket's average NaN while the minimum and maximum
      // ignore it.
      sum += t;
      if (!std::isnan(t)) {
        lo = std::min(lo, t);
        hi = std::max(hi, t);
      }
    }
    b.count = to - from;
    // count is at least 1, because from is below n and size is never zero.
    b.average_celsius = sum / static_cast<double>(b.count);
    b.min_celsius = lo;
    b.max_celsius = hi;
    curve.push_back(b);
  }
  return curve;
}

Json build_rc5_analysis(const Rc5Reading& reading) {
  const Rc5MemoryRead& m = reading.memory;
  const DevInfo& d = m.devinfo;
  Json j = Json::object();
  j["reading_id"] = reading.reading_id;
  j["port_name"] = reading.port_name;
  j["model_label"] = model_label(d.model_no);
  j["logger_serial"] = opt_text(d.device_number);
  j["user_info"] = opt_text(d.user_info);
  j["work_status_label"] = work_status_label(d.work_status);
  j["sample_interval_seconds"] = d.sample_interval_seconds;
  j["measurement_count"] = m.rows.size();
  const auto range = import::raw_timestamp_range(m.rows);
  import::serialize_optional_naive_datetime_entry(j, "raw_period_start", range.earliest);
  import::serialize_optional_naive_datetime_entry(j, "raw_period_end", range.latest);
  // Clamped to the number of rows, so a read shorter than kSampleRows is copied whole and the end
  // iterator stays in range.
  const std::vector<import::ParsedMeasurement> sample(
      m.rows.begin(), m.rows.begin() + static_cast<std::ptrdiff_t>(std::min(kSampleRows, m.rows.size())));
  import::serialize_sample_entry(j, sample);
  Json curve = Json::array();
  for (const auto& b : build_curve(m.rows)) curve.push_back(Json(b));
  j["curve"] = std::move(curve);
  import::serialize_date_order_report_entry(j, m.date_order);
  import::serialize_anomalies_entry(j, m.anomalies);
  import::serialize_jump_thresholds_entry(j, import::kJumpMinDeltaC, import::kJumpMaxGapSeconds);
  Json warnings = Json::array();
  for (const auto& w : m.warnings) warnings.push_back(Json(w));
  j["read_warnings"] = std::move(warnings);
  import::serialize_optional_naive_datetime_entry(j, "device_clock", d.device_clock);
  j["host_utc_at_read"] = format_utc_rfc3339(reading.host_utc_at_read);
  std::optional<std::int64_t> offset;
  // The device clock has no time zone, so a logger set to local time shows its zone's shift in
  // this offset along with any drift.
  if (d.device_clock) offset = whole_seconds_between(*d.device_clock, reading.host_utc_at_read);
  j["clock_offset_vs_utc_seconds"] = offset ? Json(*offset) : Json(nullptr);
  j["upper_limit_celsius"] = d.upper_limit_celsius;
  j["lower_limit_celsius"] = d.lower_limit_celsius;
  j["temperature_calibration"] = d.temperature_calibration;
  j["settings"] = Json(settings_from_devinfo(d));
  j["firmware_label"] = opt_text(firmware_label(d.firmware));
  const auto battery = battery_percent(d.battery);
  j["battery_percent"] = battery ? Json(*battery) : Json(nullptr);
  // An unknown state is written as an object holding the raw code, a known one as its bare name;
  // readers of work_status must accept both shapes.
  if (d.work_status.kind == WorkStatus::Kind::Unknown)
    j["work_status"] = Json{{"Unknown", d.work_status.raw}};
  else
    j["work_status"] = work_status_name(d.work_status);
  import::serialize_optional_naive_datetime_entry(j, "logger_start_time", d.start_time);
  import::serialize_anomaly_count_entry(j, m.anomalies);
  return j;
}

// The computer's clock is sampled here, not during the read. Call this as soon as the read ends,
// or the delay will count in the clock offset.
Rc5Reading make_reading(Rc5LoggerRead read) {
  Rc5Reading r;
  r.memory = std::move(read.memory);
  r.port_name = std::move(read.port_name);
  r.reading_id = new_uuid_v4();
  r.host_utc_at_read = UtcInstant{now_utc().time_since_epoch().count(), 0};
  return r;
}

// Both reading members are optional and nothing here requires either one, so the caller must
// handle a payload that has neither.
Result<Rc5ImportPayload, std::string> deserialize_rc5_import_payload(const Json& payload) {
  Rc5ImportPayload p;
  NVS_TRY_ASSIGN(p.common, import::deserialize_import_common(payload));
  JsonRecordReader r(payload);
  if (!r.opt_text("reading_id", p.reading_id) || !r.opt_text("port_name", p.port_name)) return err(r.take_error());
  return p;
}

// Uses the serial announced by the device, even when the user chose another one for the import.
std::string default_import_label(const Rc5Reading& reading) {
  const auto& serial = reading.memory.devinfo.device_number;
  std::string label = "Lecture directe RC-5 — " + reading.port_name;
  if (serial) label += ", n° " + *serial;
  return label;
}

Result<import::ImportOutcome, AppError> import_reading(store::Db& db, const import::ImportCommon& common,
                                                       const Rc5Reading& reading) {
  import::ImportCommon c = common;
  // A label of blanks counts as absent. The change is made on a copy, leaving the caller's members
  // as they were.
  if (!c.label || utf8::trim(*c.label).empty()) c.label = default_import_label(reading);
  auto serial = import::chosen_logger_serial(common.logger_serial, reading.memory.devinfo.device_number);
  import::ParsedImport parsed;
  parsed.date_order = reading.memory.date_order;
  // Copied, not moved: the reading stays intact and can still be shown or imported after a
  // failure.
  parsed.rows = reading.memory.rows;
  // The interval stored is the one the device announces, not one worked out from the rows.
  return import::persist_import(db, c, store::SourceType::ElitechDirect, std::move(parsed), std::move(serial),
                                std::int64_t{reading.memory.devinfo.sample_interval_seconds}, std::nullopt);
}

}  // namespace nvs::rc5
