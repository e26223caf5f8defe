#include "cloud/month_merge.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/helpers.h"
#include "store/queries.h"

namespace nvs::cloud {

namespace {

// A reading as far as hand corrections go: absent from the month, not corrected, or corrected.
struct Mark {
  enum class Kind { Absent, Plain, Corrected } kind = Kind::Absent;
  double celsius = 0;
};

// The reading is in its exchanged state: corrected to that value, or (none) not corrected.
bool as_exchanged(const std::optional<double>& exchanged, const Mark& m) {
  if (exchanged) return m.kind == Mark::Kind::Corrected && m.celsius == *exchanged;
  return m.kind != Mark::Kind::Corrected;
}

// Both devices left the reading in the same state.
bool same_outcome(const Mark& a, const Mark& b) {
  const bool a_corrected = a.kind == Mark::Kind::Corrected, b_corrected = b.kind == Mark::Kind::Corrected;
  if (!a_corrected && !b_corrected) return true;
  return a_corrected == b_corrected && a.celsius == b.celsius;
}

// The month's rows corrected here, by raw instant.
Result<std::map<std::int64_t, store::Measurement>, store::DbError> corrected_here(store::Conn& conn,
                                                                                  std::string_view series_id,
                                                                                  std::int64_t from,
                                                                                  std::int64_t to) {
  store::Stmt stmt;
  NVS_TRY_ASSIGN(
      stmt, conn.prepare("SELECT id, series_id, timestamp_utc, raw_timestamp, temperature_celsius, "
                         "humidity_percent, rssi_dbm, battery, pressure_hpa, wind_avg_kmh, wind_gust_kmh, "
                         "wind_direction_degrees, rain_mm, solar_radiation FROM measurements "
                         "WHERE series_id = ?1 AND timestamp_utc >= ?2 AND timestamp_utc < ?3 "
                         "AND corrected_at IS NOT NULL"));
  NVS_TRY(stmt.bind(1, series_id));
  NVS_TRY(stmt.bind(2, from));
  NVS_TRY(stmt.bind(3, to));
  std::vector<store::Measurement> found;
  NVS_TRY_ASSIGN(found, store::collect_measurement_rows(stmt));
  std::map<std::int64_t, store::Measurement> out;
  for (auto& m : found) out.emplace(m.raw_timestamp.seconds, std::move(m));
  return out;
}

}  // namespace

std::string corrections_text(std::vector<CorrectionMark> marks) {
  std::sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.raw < b.raw; });
  std::string out;
  char buf[32];
  for (const auto& m : marks) {
    if (!out.empty()) out += ';';
    out += std::to_string(m.raw);
    out += ' ';
    const auto written = std::to_chars(buf, buf + sizeof buf, m.celsius);
    out.append(buf, written.ptr);
  }
  return out;
}

std::optional<std::vector<CorrectionMark>> parse_corrections_text(std::string_view text) {
  std::vector<CorrectionMark> out;
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view item = text.substr(0, end);
    const auto space = item.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto raw = parse_signed_decimal(item.substr(0, space));
    const std::string_view value = item.substr(space + 1);
    CorrectionMark m;
    const auto read = std::from_chars(value.data(), value.data() + value.size(), m.celsius);
    if (!raw || value.empty() || read.ec != std::errc() || read.ptr != value.data() + value.size())
      return std::nullopt;
    m.raw = *raw;
    out.push_back(m);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<CorrectionMark> corrections_of(const std::vector<store::Measurement>& rows,
                                           const std::vector<bool>& corrected) {
  std::vector<CorrectionMark> out;
  for (std::size_t i = 0; i < rows.size() && i < corrected.size(); ++i)
    if (corrected[i]) out.push_back({rows[i].raw_timestamp.seconds, rows[i].temperature_celsius});
  return out;
}

Result<KeptCorrections, store::DbError> keep_unsent_corrections(store::Conn& conn, std::string_view series_id,
                                                                std::int64_t from, std::int64_t to,
                                                                const std::vector<CorrectionMark>& exchanged,
                                                                std::vector<store::Measurement>& rows,
                                                                std::vector<bool>& corrected) {
  corrected.resize(rows.size(), false);
  std::map<std::int64_t, store::Measurement> here;
  NVS_TRY_ASSIGN(here, corrected_here(conn, series_id, from, to));
  // The readings to look at: corrected here, or corrected when last exchanged.
  std::map<std::int64_t, std::optional<double>> readings;
  for (const auto& [raw, m] : here) readings.emplace(raw, std::nullopt);
  for (const auto& m : exchanged) readings[m.raw] = m.celsius;
  KeptCorrections out;
  if (readings.empty()) return out;

  std::map<std::int64_t, std::size_t> received;
  for (std::size_t i = 0; i < rows.size(); ++i) received.emplace(rows[i].raw_timestamp.seconds, i);
  store::Stmt plain;
  NVS_TRY_ASSIGN(plain, conn.prepare("SELECT temperature_celsius FROM measurements WHERE series_id = ?1 AND "
                                     "timestamp_utc >= ?2 AND timestamp_utc < ?3 AND raw_timestamp = ?4"));
  for (const auto& [raw, was] : readings) {
    Mark local;
    if (auto it = here.find(raw); it != here.end()) {
      local = {Mark::Kind::Corrected, it->second.temperature_celsius};
    } else {
      NVS_TRY(plain.bind(1, series_id));
      NVS_TRY(plain.bind(2, from));
      NVS_TRY(plain.bind(3, to));
      NVS_TRY(plain.bind(4, raw));
      bool row = false;
      NVS_TRY_ASSIGN(row, plain.step());
      if (row) {
        local.kind = Mark::Kind::Plain;
        NVS_TRY_ASSIGN(local.celsius, plain.get_real(0));
      }
      NVS_TRY(plain.reset());
    }
    // A reading deleted here comes back like any other: only corrections and their undos count.
    if (local.kind == Mark::Kind::Absent || as_exchanged(was, local)) continue;
    const auto at = received.find(raw);
    Mark theirs;
    if (at != received.end())
      theirs = {corrected[at->second] ? Mark::Kind::Corrected : Mark::Kind::Plain,
                rows[at->second].temperature_celsius};
    if (!as_exchanged(was, theirs)) {
      if (!same_outcome(local, theirs)) out.replaced += 1;
      continue;
    }
    if (at == received.end()) {
      rows.push_back(here.at(raw));
      corrected.push_back(true);
    } else {
      rows[at->second].temperature_celsius = local.celsius;
      corrected[at->second] = local.kind == Mark::Kind::Corrected;
    }
    out.kept += 1;
  }
  return out;
}

}  // namespace nvs::cloud
