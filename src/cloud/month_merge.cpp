/*
 * Decides, reading by reading, whether a hand correction made on this device survives the arrival
 * of another device's month. Three states are compared for each raw instant: the one last
 * exchanged, the one in the store and the one in the received rows. keep_unsent_corrections
 * gathers the first two through readings_here, judges them with as_exchanged and same_outcome, and
 * edits the caller's row and flag vectors. It only reads the store, so the caller must write those
 * vectors afterwards. The remaining functions turn lists of corrections into text and back, which
 * is how the exchanged state is remembered.
 */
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
  // Exact comparison of doubles holds because corrections_text writes a form that reads back to
  // the same value.
  if (exchanged) return m.kind == Mark::Kind::Corrected && m.celsius == *exchanged;
  // An absent reading counts as unchanged when no correction was exchanged for it.
  return m.kind != Mark::Kind::Corrected;
}

// Both devices left the reading in the same state.
bool same_outcome(const Mark& a, const Mark& b) {
  const bool a_corrected = a.kind == Mark::Kind::Corrected, b_corrected = b.kind == Mark::Kind::Corrected;
  // Without a correction on either side the temperatures are ignored, so an undo here matches a
  // reading that is plain or absent there.
  if (!a_corrected && !b_corrected) return true;
  return a_corrected == b_corrected && a.celsius == b.celsius;
}

// The month's readings here that the merge looks at, by raw instant: those corrected by hand, and
// the values of the others among `wanted`.
struct Here {
  // Whole rows are held because a corrected reading the packet lacks must be rebuilt from them;
  // for plain ones the temperature is enough.
  std::map<std::int64_t, store::MeasurementValues> corrected;
  std::map<std::int64_t, double> plain;
};

Result<Here, store::DbError> readings_here(store::Conn& conn, std::string_view series_id, std::int64_t from,
                                           std::int64_t to,
                                           const std::map<std::int64_t, std::optional<double>>& wanted) {
  Here here;
  if (wanted.empty()) {
    // Nothing was corrected when last exchanged: the month is read only when a row is corrected here.
    store::Stmt any;
    // Stops at the first corrected row, which spares reading the whole month when there is nothing
    // to merge.
    NVS_TRY_ASSIGN(
        any, conn.prepare("SELECT 1 FROM measurements WHERE series_id = ?1 AND corrected_at IS NOT NULL "
                          "AND timestamp_utc >= ?2 AND timestamp_utc < ?3 LIMIT 1"));
    NVS_TRY(any.bind(1, series_id));
    NVS_TRY(any.bind(2, from));
    NVS_TRY(any.bind(3, to));
    bool found = false;
    NVS_TRY_ASSIGN(found, any.step());
    if (!found) return here;
  }
  NVS_TRY(store::read_measurement_values(conn, series_id, from, to, [&](const store::MeasurementValues& v) {
    if (v.corrected)
      here.corrected.emplace(v.raw_timestamp, v);
    else if (wanted.count(v.raw_timestamp))
      here.plain.emplace(v.raw_timestamp, v.temperature_celsius);
  }));
  return here;
}

}  // namespace

// The list is taken by value, so sorting leaves the caller's order alone. Marks (7200, 3.5) and
// (3600, -1) give "3600 -1;7200 3.5".
std::string corrections_text(std::vector<CorrectionMark> marks) {
  std::sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.raw < b.raw; });
  std::string out;
  char buf[32];
  for (const auto& m : marks) {
    if (!out.empty()) out += ';';
    out += std::to_string(m.raw);
    out += ' ';
    // Without a precision, to_chars writes the shortest text that reads back to the same double;
    // that is at most 24 characters, so 32 bytes suffice.
    const auto written = std::to_chars(buf, buf + sizeof buf, m.celsius);
    out.append(buf, written.ptr);
  }
  return out;
}

// Empty text is a valid empty list, not a failure; one bad item refuses the whole text.
std::optional<std::vector<CorrectionMark>> parse_corrections_text(std::string_view text) {
  std::vector<CorrectionMark> out;
  while (!text.empty()) {
    const auto end = text.find(';');
    // For the last item `end` is npos, and substr then takes all that is left.
    const std::string_view item = text.substr(0, end);
    const auto space = item.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto raw = parse_signed_decimal(item.substr(0, space));
    const std::string_view value = item.substr(space + 1);
    CorrectionMark m;
    const auto read = std::from_chars(value.data(), value.data() + value.size(), m.celsius);
    // The number must use up its item: "3600 3.5x" is refused.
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
  // Stopping at the shorter vector makes an empty flag list mean no corrections.
  for (std::size_t i = 0; i < rows.size() && i < corrected.size(); ++i)
    if (corrected[i]) out.push_back({rows[i].raw_timestamp.seconds, rows[i].temperature_celsius});
  return out;
}

Result<KeptCorrections, store::DbError> keep_unsent_corrections(store::Conn& conn, std::string_view series_id,
                                                                std::int64_t from, std::int64_t to,
                                                                const std::vector<CorrectionMark>& exchanged,
                                                                std::vector<store::Measurement>& rows,
                                                                std::vector<bool>& corrected) {
  // Gives each row a flag, since both vectors are indexed and extended together below.
  corrected.resize(rows.size(), false);
  std::map<std::int64_t, std::optional<double>> exchanged_at;
  for (const auto& m : exchanged) exchanged_at[m.raw] = m.celsius;
  Here here;
  NVS_TRY_ASSIGN(here, readings_here(conn, series_id, from, to, exchanged_at));
  // The readings to look at: corrected here, or corrected when last exchanged.
  std::map<std::int64_t, std::optional<double>> readings = exchanged_at;
  // emplace leaves existing entries alone, so a reading corrected both then and now keeps its
  // exchanged value; a newly corrected one gets none.
  for (const auto& [raw, v] : here.corrected) readings.emplace(raw, std::nullopt);
  KeptCorrections out;
  if (readings.empty()) return out;

  std::map<std::int64_t, std::size_t> received;
  // Positions rather than iterators, because rows may be appended while this map is in use.
  for (std::size_t i = 0; i < rows.size(); ++i) received.emplace(rows[i].raw_timestamp.seconds, i);
  const store::SharedText series{std::string(series_id)};
  for (const auto& [raw, was] : readings) {
    Mark local;
    if (auto it = here.corrected.find(raw); it != here.corrected.end())
      local = {Mark::Kind::Corrected, it->second.temperature_celsius};
    else if (auto plain = here.plain.find(raw); plain != here.plain.end())
      local = {Mark::Kind::Plain, plain->second};
    // A reading deleted here comes back like any other: only corrections and their undos count.
    if (local.kind == Mark::Kind::Absent || as_exchanged(was, local)) continue;
    const auto at = received.find(raw);
    Mark theirs;
    if (at != received.end())
      theirs = {corrected[at->second] ? Mark::Kind::Corrected : Mark::Kind::Plain,
                rows[at->second].temperature_celsius};
    // The other device changed this reading too, so its version stays. It counts as replaced only
    // if the results differ: corrections to 5.0 here and 6.0 there count, two corrections to 5.0
    // do not.
    if (!as_exchanged(was, theirs)) {
      if (!same_outcome(local, theirs)) out.replaced += 1;
      continue;
    }
    // A reading missing from the packet gets this far only if no correction was exchanged for it,
    // so the local state must be a correction and at() finds it.
    if (at == received.end()) {
      rows.push_back(store::measurement_of(here.corrected.at(raw), series));
      corrected.push_back(true);
    } else {
      // Also carries an undo: with 5.0 exchanged and received, and a plain 4.2 here, the row
      // becomes 4.2 with its flag cleared.
      rows[at->second].temperature_celsius = local.celsius;
      corrected[at->second] = local.kind == Mark::Kind::Corrected;
    }
    out.kept += 1;
  }
  return out;
}

}  // namespace nvs::cloud
