#pragma once
// Month packets ("NVM1"): the measurements of one series in one calendar month, their record key,
// the sync text that remembers which version of the month was exchanged, and the replacement of
// a month in the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/month_merge.h"
#include "core/app_error.h"
#include "core/result.h"
#include "store/db.h"
#include "store/records.h"

namespace nvs::cloud {

inline constexpr std::string_view kMonthMagic = "NVM1";

struct SeriesMonth {
  std::int64_t month = 0;  // year * 100 + month
  std::int64_t n = 0;
  std::int64_t version = 0;
};

struct MonthStamp {
  std::int64_t version = 0;
  std::string series_id;
  std::int64_t month = 0;
};

struct Entete {
  std::string s;  // series identifier
  std::int64_t m = 0;
};

// Mask bit of a row corrected by hand. It carries no value, and readers that know only bits 0
// to 8 skip it like the other unused bits (9 to 15).
inline constexpr int kCorrectedBit = 15;

struct MonthPacket {
  Entete header;
  std::vector<store::Measurement> rows;
  std::vector<bool> corrected;  // one flag per row: a hand correction
};

// "series:" and 32 hex digits of SHA-256("nvs-mois" 0 series 0 month), grouped 8-4-4-4-12.
std::string month_record_key(std::string_view series_id, std::int64_t month);
// "{version}|{series}|{month}".
std::string month_sync_text(std::int64_t version, std::string_view series_id, std::int64_t month);
std::optional<MonthStamp> parse_month_sync_text(std::string_view text);
// [start, end) in epoch seconds; none for a month outside 1 to 12 or a year out of range.
std::optional<std::pair<std::int64_t, std::int64_t>> month_bounds(std::int64_t month);

Result<std::vector<SeriesMonth>, store::DbError> list_series_months(store::Db& db, std::string_view series_id);

// Header JSON (object form) and the packet bytes.
std::string serialize_entete(const Entete& header);
Result<Entete, std::string> parse_entete(std::string_view bytes);
// `corrected`: one flag per row, or empty when no row is a hand correction.
std::string write_month_packet(const Entete& header, const std::vector<store::Measurement>& rows,
                               const std::vector<bool>& corrected = {});
// Error texts are the user-facing "mois Cloud : …" lines.
Result<MonthPacket, std::string> read_month_packet(std::string_view bytes);

// None when the month is invalid or the query fails. `marks`, when given, receives the hand
// corrections the packet carries.
std::optional<std::string> build_month_packet(store::Db& db, std::string_view series_id, std::int64_t month,
                                              std::vector<CorrectionMark>* marks = nullptr);
// Makes the month's rows those given, in one transaction; answers the month's version afterwards.
// Rows kept at their instant keep their identifiers; `corrected` (one flag per row, or empty) marks
// the hand corrections, and rows left as they were keep their marks.
Result<std::int64_t, AppError> apply_month(store::Db& db, std::string_view series_id, std::int64_t month,
                                           const std::vector<store::Measurement>& rows,
                                           const std::vector<bool>& corrected = {});
// Reads and applies a packet, keeping the hand corrections made here and not sent yet (month_merge.h),
// and records under `key` the month sync text, the packet's digest and its corrections. A month that
// kept some counts as changed here, so that it is sent back. Answers what was kept and replaced.
Result<KeptCorrections, std::string> receive_month_packet(store::Db& db, std::string_view key,
                                                          std::string_view bytes);

}  // namespace nvs::cloud
