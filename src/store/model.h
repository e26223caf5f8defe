#pragma once
// Enumerations of the store records, their text parsers, the model error and point validation.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"

namespace nvs::store {

enum class SourceType {
  ElitechImport,
  ElitechDirect,
  InfoclimatApi,
  DraginoApi,
  RommaImport,
  Manual,
  ManualEntry
};
enum class SeriesRole { Primary, Backup };
enum class DateOrder { DayFirst, MonthFirst };
enum class PointCategory { Cat1, Cat2, Cat3, Cat4, Col, Versants };
enum class PointSize { Gr, Pt };

std::string_view to_text(SourceType value);
std::string_view to_text(SeriesRole value);
std::string_view to_text(DateOrder value);
std::string_view to_text(PointCategory value);
std::string_view to_text(PointSize value);

inline constexpr PointCategory kAllCategories[] = {PointCategory::Cat1, PointCategory::Cat2,
                                                   PointCategory::Cat3, PointCategory::Cat4,
                                                   PointCategory::Col,  PointCategory::Versants};

// Validation error of the model records; `text()` is the French message shown to the user.
struct ModelError {
  enum class Kind {
    UnknownCategory,
    UnknownSize,
    SizeNotAllowed,
    SizeRequired,
    EmptyPointName,
    EmptyProjectName,
    ControlInPointName,    // a control or bidirectional formatting character (utf8::is_hidden_control)
    ControlInProjectName,
    LatitudeOutOfRange,
    LongitudeOutOfRange,
    UnknownSourceType,
    UnknownRole,
  };
  Kind kind = Kind::EmptyPointName;
  std::string value_text;  // UnknownCategory, UnknownSize, UnknownSourceType, UnknownRole
  PointCategory category = PointCategory::Cat1;  // SizeNotAllowed, SizeRequired
  PointSize size = PointSize::Gr;                // SizeNotAllowed
  std::string expected;                          // SizeNotAllowed
  double value = 0;                              // LatitudeOutOfRange, LongitudeOutOfRange

  static ModelError of(Kind k) {
    ModelError e;
    e.kind = k;
    return e;
  }
  std::string text() const;
  // Names the variant and, for SizeNotAllowed, its fields.
  std::string debug() const;
};

// A real in its shortest decimal form without exponent: 91, -95.5.
std::string format_decimal(double value);

// Parsers: surrounding white space is removed, then the text is compared exactly.
Result<SourceType, ModelError> parse_source_type(std::string_view text);
Result<SeriesRole, ModelError> parse_series_role(std::string_view text);
std::optional<DateOrder> parse_date_order(std::string_view text);
Result<PointCategory, ModelError> parse_point_category(std::string_view text);
// Absent, empty, "None" and "null" give no size.
Result<std::optional<PointSize>, ModelError> parse_point_size(const std::optional<std::string_view>& text);

// The category/size rule.
Result<void, ModelError> validate_category_size(PointCategory category, std::optional<PointSize> size);
// Allowed sizes of a category for the page: [null], [null, "Gr"] or ["Gr", "Pt"].
Json allowed_sizes_json(PointCategory category);

// The point form sent by the page.
struct NewPoint {
  std::string project_id;
  std::string name;
  double latitude = 0;
  double longitude = 0;
  std::optional<double> altitude_m;
  std::string category;
  std::optional<std::string> size;
  std::optional<std::string> factor_sky;
  std::optional<std::string> factor_wind;
  std::optional<std::string> factor_slope;
  std::optional<std::string> factor_snow_cover;
  std::optional<std::string> factor_forest_cover;
  std::optional<bool> is_open_terrain;
  std::optional<std::string> notes;
  std::optional<std::string> infoclimat_station_id;
  std::optional<std::string> romma_station_id;
};

// Reads a `NewPoint` from a JSON object: unknown keys are ignored; a missing required key gives
// "missing field `name`"; a value of the wrong type gives "invalid type: …, expected …".
Result<NewPoint, std::string> new_point_from_json(const Json& value);

// Reader complaints about a JSON value: "string \"x\"", "integer `3`", "null"...; and
// "invalid type: <that>, expected <expected>".
std::string unexpected_of(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);

struct Point;
// Checks and normalises a point form into a `Point` with the given identity.
Result<Point, ModelError> validate_point_input(std::string id, UtcInstant created_at, NewPoint input);
// The same with a fresh UUID and the current instant.
Result<Point, ModelError> new_point_from_input(NewPoint input);

}  // namespace nvs::store
