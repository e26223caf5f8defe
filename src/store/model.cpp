/*
 * Turns text and JSON into checked model values, and turns enumerators and errors back into text.
 * A point form passes two stages: new_point_from_json checks only the presence and JSON type of
 * the fields, then validate_point_input checks their content and builds the Point. Both stop at
 * the first problem found. A ModelError carries its kind plus the few fields that kind uses, and
 * its message is composed only when text or debug is called.
 */
#include "store/model.h"

#include <charconv>
#include <cmath>

#include "core/helpers.h"
#include "core/json_read.h"
#include "core/utf8.h"
#include "store/internal.h"
#include "store/records.h"

namespace nvs::store {
namespace {

// Copies the text, so the error stays valid after the parsed input is gone.
ModelError with_text(ModelError::Kind kind, std::string_view text) {
  ModelError e;
  e.kind = kind;
  e.value_text = std::string(text);
  return e;
}

std::string guillemets(std::string_view text) { return "« " + std::string(text) + " »"; }

}  // namespace

// The views point to string literals and stay valid for the whole run. parse_source_type compares
// against these spellings and bind_series_columns stores them, so changing one affects both
// reading and writing.
std::string_view to_text(SourceType value) {
  switch (value) {
    case SourceType::ElitechImport:
      return "ElitechImport";
    case SourceType::ElitechDirect:
      return "ElitechDirect";
    case SourceType::InfoclimatApi:
      return "InfoclimatApi";
    case SourceType::DraginoApi:
      return "DraginoApi";
    case SourceType::RommaImport:
      return "RommaImport";
    case SourceType::Manual:
      return "Manual";
    case SourceType::ManualEntry:
      return "ManualEntry";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "";
}

// Whatever is not Primary reads as Backup, so a third role would need its own case here. The same
// holds for the other two-valued enumerations below.
std::string_view to_text(SeriesRole value) { return value == SeriesRole::Primary ? "Primary" : "Backup"; }

std::string_view to_text(DateOrder value) { return value == DateOrder::DayFirst ? "DayFirst" : "MonthFirst"; }

// parse_point_category finds its matches through this function and kAllCategories; a new category
// has to be added to both, or its text is refused as unknown.
std::string_view to_text(PointCategory value) {
  switch (value) {
    case PointCategory::Cat1:
      return "Cat1";
    case PointCategory::Cat2:
      return "Cat2";
    case PointCategory::Cat3:
      return "Cat3";
    case PointCategory::Cat4:
      return "Cat4";
    case PointCategory::Col:
      return "Col";
    case PointCategory::Versants:
      return "Versants";
  }
  return "";
}

std::string_view to_text(PointSize value) { return value == PointSize::Gr ? "Gr" : "Pt"; }

// NaN and infinities are handled first, so to_chars sees finite values only. Without a precision
// it writes the fewest digits that read back to the same double.
std::string format_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Large enough for every finite double in fixed form: the largest has 309 digits before the
  // point, the smallest at most 324 after it.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// Reads only the fields that belong to the kind; the others hold their defaults and mean nothing.
// A latitude of 91 gives "Latitude hors bornes : 91 (attendu entre -90 et 90)".
std::string ModelError::text() const {
  switch (kind) {
    case Kind::UnknownCategory:
      return "Catégorie inconnue : " + guillemets(value_text) +
             " (attendu : Cat1, Cat2, Cat3, Cat4, Col ou Versants)";
    case Kind::UnknownSize:
      return "Taille inconnue : " + guillemets(value_text) + " (attendu : Gr, Pt, ou vide)";
    // The expected part is the reason given by validate_category_size, placed after the dash to
    // complete the sentence.
    case Kind::SizeNotAllowed:
      return "Un point " + std::string(to_text(category)) + " ne peut pas porter la taille " +
             std::string(to_text(size)) + " — " + expected;
    case Kind::SizeRequired:
      return "Un point " + std::string(to_text(category)) +
             " doit obligatoirement porter une taille (Gr ou Pt)";
    case Kind::EmptyPointName:
      return "Le nom du point ne peut pas être vide";
    case Kind::EmptyProjectName:
      return "Le nom du projet ne peut pas être vide";
    case Kind::ControlInPointName:
      return "Le nom du point ne peut pas contenir de caractère de contrôle (tabulation, retour à la ligne…)";
    case Kind::ControlInProjectName:
      return "Le nom du projet ne peut pas contenir de caractère de contrôle (tabulation, retour à la ligne…)";
    case Kind::LatitudeOutOfRange:
      return "Latitude hors bornes : " + format_decimal(value) + " (attendu entre -90 et 90)";
    case Kind::LongitudeOutOfRange:
      return "Longitude hors bornes : " + format_decimal(value) + " (attendu entre -180 et 180)";
    case Kind::UnknownSourceType:
      return "Type de source inconnu : " + guillemets(value_text);
    case Kind::UnknownRole:
      return "Rôle de série inconnu : " + guillemets(value_text) + " (attendu : Primary ou Backup)";
  }
  return {};
}

// Same selection of fields as text, but with the enumerator names. Quotes make an empty value
// visible: parsing an empty role gives UnknownRole("").
std::string ModelError::debug() const {
  auto q = [](std::string_view t) { return "\"" + std::string(t) + "\""; };
  switch (kind) {
    case Kind::UnknownCategory:
      return "UnknownCategory(" + q(value_text) + ")";
    case Kind::UnknownSize:
      return "UnknownSize(" + q(value_text) + ")";
    case Kind::SizeNotAllowed:
      return "SizeNotAllowed { category: " + std::string(to_text(category)) +
             ", size: " + std::string(to_text(size)) + ", expected: " + q(expected) + " }";
    case Kind::SizeRequired:
      return "SizeRequired(" + std::string(to_text(category)) + ")";
    case Kind::EmptyPointName:
      return "EmptyPointName";
    case Kind::EmptyProjectName:
      return "EmptyProjectName";
    case Kind::ControlInPointName:
      return "ControlInPointName";
    case Kind::ControlInProjectName:
      return "ControlInProjectName";
    case Kind::LatitudeOutOfRange:
      return "LatitudeOutOfRange(" + format_decimal(value) + ")";
    case Kind::LongitudeOutOfRange:
      return "LongitudeOutOfRange(" + format_decimal(value) + ")";
    case Kind::UnknownSourceType:
      return "UnknownSourceType(" + q(value_text) + ")";
    case Kind::UnknownRole:
      return "UnknownRole(" + q(value_text) + ")";
  }
  return {};
}

// Tries each listed enumerator against its to_text spelling, with case respected. The list is
// written by hand, so a new source type must be added here too. The error quotes the trimmed text.
Result<SourceType, ModelError> parse_source_type(std::string_view text) {
  auto t = utf8::trim(text);
  for (auto v :
       {SourceType::ElitechImport, SourceType::ElitechDirect, SourceType::InfoclimatApi,
        SourceType::DraginoApi, SourceType::RommaImport, SourceType::Manual, SourceType::ManualEntry})
    if (t == to_text(v)) return v;
  return err(with_text(ModelError::Kind::UnknownSourceType, t));
}

Result<SeriesRole, ModelError> parse_series_role(std::string_view text) {
  auto t = utf8::trim(text);
  if (t == "Primary") return SeriesRole::Primary;
  if (t == "Backup") return SeriesRole::Backup;
  return err(with_text(ModelError::Kind::UnknownRole, t));
}

// Has no error kind of its own: an unknown text gives an empty result, and the caller decides what
// that means.
std::optional<DateOrder> parse_date_order(std::string_view text) {
  auto t = utf8::trim(text);
  if (t == "DayFirst") return DateOrder::DayFirst;
  if (t == "MonthFirst") return DateOrder::MonthFirst;
  return std::nullopt;
}

Result<PointCategory, ModelError> parse_point_category(std::string_view text) {
  auto t = utf8::trim(text);
  for (auto v : kAllCategories)
    if (t == to_text(v)) return v;
  return err(with_text(ModelError::Kind::UnknownCategory, t));
}

// Two levels must be kept apart: a successful result holding nothing means "no size", while a
// failed result means an unknown text. " Gr " gives Gr, but "gr" gives UnknownSize.
Result<std::optional<PointSize>, ModelError> parse_point_size(const std::optional<std::string_view>& text) {
  if (!text) return std::optional<PointSize>();
  auto t = utf8::trim(*text);
  if (t.empty() || t == "None" || t == "null") return std::optional<PointSize>();
  if (t == "Gr") return std::optional<PointSize>(PointSize::Gr);
  if (t == "Pt") return std::optional<PointSize>(PointSize::Pt);
  return err(with_text(ModelError::Kind::UnknownSize, t));
}

// Cat1, Col and Versants refuse a size, Cat2 takes Gr or none, Cat3 and Cat4 need one of the two.
// insert_point applies the same rule again, so a Point built in another way is also checked before
// it is written.
Result<void, ModelError> validate_category_size(PointCategory category, std::optional<PointSize> size) {
  // Dereferences size, so it may be called only where a size is present.
  auto not_allowed = [&](const char* expected) {
    ModelError e;
    e.kind = ModelError::Kind::SizeNotAllowed;
    e.category = category;
    e.size = *size;
    e.expected = expected;
    return e;
  };
  switch (category) {
    case PointCategory::Cat1:
      if (size) return err(not_allowed("un point Cat1 n'a jamais de taille"));
      return {};
    case PointCategory::Cat2:
      // An empty optional never equals Pt, so a missing size passes this test.
      if (size == PointSize::Pt)
        return err(not_allowed("un point Cat2 accepte uniquement Gr ou aucune taille"));
      return {};
    case PointCategory::Cat3:
    case PointCategory::Cat4:
      if (!size) {
        ModelError e;
        e.kind = ModelError::Kind::SizeRequired;
        e.category = category;
        return err(e);
      }
      return {};
    case PointCategory::Col:
    case PointCategory::Versants:
      if (size) return err(not_allowed("un col ou un versant n'a jamais de taille"));
      return {};
  }
  return {};
}

// Must agree with validate_category_size: a null entry stands for "no size", and the default
// branch covers Cat1, Col and Versants.
Json allowed_sizes_json(PointCategory category) {
  switch (category) {
    case PointCategory::Cat2:
      return Json::array({nullptr, "Gr"});
    case PointCategory::Cat3:
    case PointCategory::Cat4:
      return Json::array({"Gr", "Pt"});
    default:
      return Json::array({nullptr});
  }
}

// ---- NewPoint from JSON

std::string unexpected_of(const Json& v) { return describe_json_value(v); }

std::string invalid_type(const Json& v, std::string_view expected) { return invalid_type_text(v, expected); }


// A value that is not an object is refused before any field is read: 3 gives "invalid type:
// integer `3`, expected struct NewPoint".
Result<NewPoint, std::string> new_point_from_json(const Json& value) {
  if (!value.is_object()) return err(invalid_type(value, "struct NewPoint"));
  NewPoint p;
  JsonRecordReader r(value);
  // The chain stops at the first field that fails, so the order of the reads decides which error
  // is reported when several fields are wrong.
  bool ok = r.text("project_id", p.project_id) && r.text("name", p.name) && r.real("latitude", p.latitude) &&
            r.real("longitude", p.longitude) && r.opt_real("altitude_m", p.altitude_m) &&
            r.text("category", p.category) && r.opt_text("size", p.size) &&
            r.opt_text("factor_sky", p.factor_sky) && r.opt_text("factor_wind", p.factor_wind) &&
            r.opt_text("factor_slope", p.factor_slope) &&
            r.opt_text("factor_snow_cover", p.factor_snow_cover) &&
            r.opt_text("factor_forest_cover", p.factor_forest_cover) &&
            r.opt_bool("is_open_terrain", p.is_open_terrain) && r.opt_text("notes", p.notes) &&
            r.opt_text("infoclimat_station_id", p.infoclimat_station_id) &&
            r.opt_text("romma_station_id", p.romma_station_id);
  if (!ok) return err(r.take_error());
  return p;
}

// ---- Validation

namespace {

// Text made only of white space becomes absent, so blank form fields and missing ones end up
// alike. The trimmed view points into the argument and is copied before returning.
std::optional<std::string> trimmed_or_absent(std::optional<std::string>&& text) {
  if (!text) return std::nullopt;
  auto t = utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Checks run in a fixed order: name, latitude, longitude, category, size, then the category and
// size together. Nothing is moved out of the form until all have passed.
Result<Point, ModelError> validate_point_input(std::string id, UtcInstant created_at, NewPoint input) {
  // This is a view into input.name, which must stay untouched until p.name has been copied from
  // it.
  auto name = utf8::trim(input.name);
  if (name.empty()) return err(ModelError::of(ModelError::Kind::EmptyPointName));
  if (utf8::contains_hidden_control(name)) return err(ModelError::of(ModelError::Kind::ControlInPointName));
  // Written as a negated comparison so that NaN is refused too, since every comparison with NaN is
  // false. Exactly 90 and -90 are accepted.
  if (!(std::fabs(input.latitude) <= 90.0)) {
    ModelError e = ModelError::of(ModelError::Kind::LatitudeOutOfRange);
    e.value = input.latitude;
    return err(e);
  }
  if (!(std::fabs(input.longitude) <= 180.0)) {
    ModelError e = ModelError::of(ModelError::Kind::LongitudeOutOfRange);
    e.value = input.longitude;
    return err(e);
  }
  auto category = parse_point_category(input.category);
  if (!category) return err(category.error());
  // Views the text held by input.size without copying it; an absent size stays absent.
  std::optional<std::string_view> size_text;
  if (input.size) size_text = *input.size;
  auto size = parse_point_size(size_text);
  if (!size) return err(size.error());
  if (auto r = validate_category_size(*category, *size); !r) return err(r.error());

  Point p;
  p.id = std::move(id);
  p.project_id = std::move(input.project_id);
  p.name = std::string(name);
  p.latitude = input.latitude;
  p.longitude = input.longitude;
  p.altitude_m = input.altitude_m;
  p.category = *category;
  p.size = *size;
  p.factor_sky = trimmed_or_absent(std::move(input.factor_sky));
  p.factor_wind = trimmed_or_absent(std::move(input.factor_wind));
  p.factor_slope = trimmed_or_absent(std::move(input.factor_slope));
  p.factor_snow_cover = trimmed_or_absent(std::move(input.factor_snow_cover));
  p.factor_forest_cover = trimmed_or_absent(std::move(input.factor_forest_cover));
  p.is_open_terrain = input.is_open_terrain;
  p.notes = trimmed_or_absent(std::move(input.notes));
  p.infoclimat_station_id = trimmed_or_absent(std::move(input.infoclimat_station_id));
  p.romma_station_id = trimmed_or_absent(std::move(input.romma_station_id));
  p.created_at = created_at;
  // bind_point_columns does not write this count; a point just built has no series yet.
  p.series_count = 0;
  return p;
}

// Each call makes a new identifier, so submitting the same form twice yields two distinct points.
Result<Point, ModelError> new_point_from_input(NewPoint input) {
  return validate_point_input(new_uuid_v4(), detail::now_utc(), std::move(input));
}

}  // namespace nvs::store
