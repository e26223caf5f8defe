#pragma once
// Daily values typed by hand over a fixed window of the day: checked, stamped at the window's
// middle and stored as a ManualEntry series through the shared routine.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "import/types.h"
#include "store/db.h"

namespace nvs::import {

namespace manual_entry {
inline constexpr std::size_t MAX_DAYS = 366;
inline constexpr double MIN_CELSIUS = -90;
inline constexpr double MAX_CELSIUS = 60;
}  // namespace manual_entry

enum class ManualValueKind { Average, Minimum, Maximum };

struct ManualEntryDay {
  std::string date;
  std::optional<double> temperature_celsius;
};

struct ManualEntryInput {
  std::string start_time;
  std::string end_time;
  std::string value_kind;
  std::vector<ManualEntryDay> days;
};

struct ManualEntryPayload {
  ManualEntryInput entry;
  ImportCommon common;
};
// The error is the reader's complaint ("missing field `entry`", ...). The payload's texts are moved.
Result<ManualEntryPayload, std::string> deserialize_manual_entry_payload(Json&& value);

struct ManualEntryError {
  enum class Kind {
    UnknownValueKind,
    BadTime,
    BadDate,
    EmptyRange,
    NoDays,
    TooManyDays,
    MissingValue,
    TemperatureOutOfRange,
    DuplicateDay
  };
  Kind kind = Kind::NoDays;
  std::string text_a;  // the kind, time, date or start text
  std::string text_b;  // the end text
  std::uint64_t count = 0;
  double value = 0;

  std::string text() const;
  std::string debug() const;
};
AppError manual_entry_app_error(const ManualEntryError& e);

// Minutes since midnight of "HH[:MM[:SS]]", at most 1440.
std::optional<std::uint32_t> parse_entry_time(std::string_view text);
std::optional<ManualValueKind> parse_value_kind(std::string_view text);

// The checked entry: rows at the window's middle, the series label and the window length.
struct ManualEntryPlan {
  ParsedImport parsed;
  std::string label;
  std::int64_t window_seconds = 0;
};
Result<ManualEntryPlan, ManualEntryError> plan_manual_entry(const ManualEntryInput& entry);

Result<ImportOutcome, AppError> import_manual_entry(store::Db& db, const ManualEntryPayload& payload);

}  // namespace nvs::import
