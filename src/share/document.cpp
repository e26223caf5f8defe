/*
 * Reads, writes and validates the JSON document that carries a share. Reading checks structure and
 * types and reports the first mismatch; ranges, lengths and links between parts are left to
 * validate_share_document, so a document that has just been read still has to go through it.
 * Writing builds the text by hand and checks nothing, so validation has to come before it as well.
 * The readers, the writer and the key lists describe the same fields and must change together.
 * Failures leave here as InvalidContent errors with a text that names the place.
 */
#include "share/document.h"

#include <cmath>

#include "core/json_strict.h"
#include "core/utf8.h"
#include "share/json_fields.h"
#include "store/model.h"

namespace nvs::share {

namespace {

using Kind = ShareError::Kind;

ShareError invalid(std::string text) { return ShareError::of(Kind::InvalidContent, std::move(text)); }

// Tab, line feed and carriage return are let through before the control test, so text that allows
// line breaks can keep them.
bool refused_char(char32_t c, bool allow_line_breaks, bool refuse_angle_brackets) {
  if (allow_line_breaks && (c == U'\t' || c == U'\n' || c == U'\r')) return false;
  if (utf8::is_hidden_control(c)) return true;
  return refuse_angle_brackets && (c == U'<' || c == U'>');
}

// Both bounds are included; NaN and the infinities are outside every range.
bool in_range(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// The key list, the reads below and write_share_document cover the same fourteen fields, so a new
// field has to be added in all three. Category and size stay plain text here and are parsed during
// validation.
Result<SharedPoint, std::string> read_point(const Json& v) {
  auto f = JsonFields::open(v, "SharedPoint",
                            {"name", "latitude", "longitude", "altitude_m", "category", "size", "is_open_terrain",
                             "notes", "factor_sky", "factor_wind", "factor_slope", "factor_snow_cover",
                             "factor_forest_cover", "origin_id"},
                            true);
  if (!f) return err(std::move(f.error()));
  SharedPoint p;
  NVS_TRY_ASSIGN(p.name, f->text("name"));
  NVS_TRY_ASSIGN(p.latitude, f->f64("latitude"));
  NVS_TRY_ASSIGN(p.longitude, f->f64("longitude"));
  NVS_TRY_ASSIGN(p.altitude_m, f->opt_f64("altitude_m"));
  NVS_TRY_ASSIGN(p.category, f->text("category"));
  NVS_TRY_ASSIGN(p.size, f->opt_text("size"));
  NVS_TRY_ASSIGN(p.is_open_terrain, f->opt_bool("is_open_terrain"));
  NVS_TRY_ASSIGN(p.notes, f->opt_text("notes"));
  NVS_TRY_ASSIGN(p.factor_sky, f->opt_text("factor_sky"));
  NVS_TRY_ASSIGN(p.factor_wind, f->opt_text("factor_wind"));
  NVS_TRY_ASSIGN(p.factor_slope, f->opt_text("factor_slope"));
  NVS_TRY_ASSIGN(p.factor_snow_cover, f->opt_text("factor_snow_cover"));
  NVS_TRY_ASSIGN(p.factor_forest_cover, f->opt_text("factor_forest_cover"));
  NVS_TRY_ASSIGN(p.origin_id, f->opt_text("origin_id"));
  return p;
}

// A missing clock offset reads as 0 and a missing flag as false, so shorter documents are
// accepted. point_index is not compared with the points here, since this reader sees a single
// series.
Result<SharedSeries, std::string> read_series(const Json& v) {
  auto f = JsonFields::open(v, "SharedSeries",
                            {"point_index", "role", "source_type", "clock_offset_seconds", "raw_timestamp_was_utc",
                             "date_order", "date_format_uncertain", "content_fingerprint", "measurements"},
                            true);
  if (!f) return err(std::move(f.error()));
  SharedSeries s;
  NVS_TRY_ASSIGN(s.point_index, f->u64("point_index"));
  NVS_TRY_ASSIGN(s.role, f->text("role"));
  NVS_TRY_ASSIGN(s.source_type, f->text("source_type"));
  std::optional<std::int64_t> offset;
  NVS_TRY_ASSIGN(offset, f->opt_i64("clock_offset_seconds"));
  s.clock_offset_seconds = offset.value_or(0);
  std::optional<bool> flag;
  NVS_TRY_ASSIGN(flag, f->opt_bool("raw_timestamp_was_utc"));
  s.raw_timestamp_was_utc = flag.value_or(false);
  NVS_TRY_ASSIGN(s.date_order, f->opt_text("date_order"));
  // flag is used a second time; the assignment replaces the whole optional, so an absent key here
  // does not inherit the earlier value.
  NVS_TRY_ASSIGN(flag, f->opt_bool("date_format_uncertain"));
  s.date_format_uncertain = flag.value_or(false);
  NVS_TRY_ASSIGN(s.content_fingerprint, f->opt_text("content_fingerprint"));
  const Json* rows = f->find("measurements");
  if (!rows) return err(std::string("missing field `measurements`"));
  if (!rows->is_array()) return err(store::invalid_type(*rows, "a sequence"));
  s.measurements.reserve(rows->size());
  // Each row is a pair of raw timestamp and temperature, such as [1700000000,-3.5]. An array of
  // another length is refused, not cut or padded.
  for (const Json& row : *rows) {
    if (!row.is_array()) return err(store::invalid_type(row, "a tuple of size 2"));
    if (row.size() != 2) return err("invalid length " + std::to_string(row.size()) + ", expected a tuple of size 2");
    auto t = json_i64(row[0]);
    if (!t) return err(std::move(t.error()));
    auto c = json_f64(row[1]);
    if (!c) return err(std::move(c.error()));
    s.measurements.emplace_back(*t, *c);
  }
  return s;
}

Result<ShareDocument, std::string> read_document(std::string_view json) {
  auto parsed = parse_json_strict(json, json_records_ceiling(json.size()));
  if (!parsed) return err(std::move(parsed.error()));
  auto f = JsonFields::open(*parsed, "ShareDocument",
                            {"format", "created_at", "mode", "source_project", "points", "series"}, true);
  if (!f) return err(std::move(f.error()));
  ShareDocument d;
  NVS_TRY_ASSIGN(d.format, f->text("format"));
  NVS_TRY_ASSIGN(d.created_at, f->opt_i64("created_at"));
  std::string mode;
  NVS_TRY_ASSIGN(mode, f->text("mode"));
  // Only the two spellings that to_text produces are accepted. Whether the mode agrees with the
  // series present is settled in validate_share_document.
  if (mode == "points") {
    d.mode = ShareMode::Points;
  } else if (mode == "points_series") {
    d.mode = ShareMode::PointsSeries;
  } else {
    return err("unknown variant `" + mode + "`, expected `points` or `points_series`");
  }
  NVS_TRY_ASSIGN(d.source_project, f->opt_text("source_project"));
  const Json* points = f->find("points");
  if (!points) return err(std::string("missing field `points`"));
  if (!points->is_array()) return err(store::invalid_type(*points, "a sequence"));
  for (const Json& p : *points) {
    auto point = read_point(p);
    if (!point) return err(std::move(point.error()));
    d.points.push_back(std::move(*point));
  }
  // An absent series key leaves the list empty, as "series":[] does, whereas points is mandatory.
  if (const Json* series = f->find("series")) {
    if (!series->is_array()) return err(store::invalid_type(*series, "a sequence"));
    for (const Json& s : *series) {
      auto one = read_series(s);
      if (!one) return err(std::move(one.error()));
      d.series.push_back(std::move(*one));
    }
  }
  return d;
}

void put_key(std::string& out, std::string_view key) {
  write_json_string(out, key);
  out.push_back(':');
}

void put_opt_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    write_json_string(out, *v);
  } else {
    out += "null";
  }
}

// Writes its own leading comma, so it can follow a member but cannot open an object. An absent
// value is written as null, not left out.
void put_field(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  out.push_back(',');
  put_key(out, key);
  put_opt_text(out, v);
}

}  // namespace

std::string_view to_text(ShareMode mode) { return mode == ShareMode::Points ? "points" : "points_series"; }

// Wraps the reader's message in an InvalidContent error. Success means well-formed, not valid: a
// latitude of 200 gets through here.
Result<ShareDocument, ShareError> read_share_document(std::string_view json) {
  auto d = read_document(json);
  if (!d) return err(invalid("JSON non conforme (" + d.error() + ")"));
  return std::move(*d);
}

// Absent values are treated in two ways: created_at, source_project and is_open_terrain are left
// out, while the other optional fields are written as null. The series array is written even in
// points mode, then as [].
std::string write_share_document(const ShareDocument& d) {
  std::string out;
  std::size_t rows = 0;
  for (const auto& s : d.series) rows += s.measurements.size();
  // An estimate to avoid repeated growth: 2 points and 1000 measurements reserve 1024 + 1024 +
  // 24000 = 26048 bytes. A longer text still fits, at the cost of another allocation.
  out.reserve(1024 + d.points.size() * 512 + rows * 24);
  out += "{";
  put_key(out, "format");
  write_json_string(out, d.format);
  if (d.created_at) out += ",\"created_at\":" + std::to_string(*d.created_at);
  out += ",\"mode\":";
  write_json_string(out, to_text(d.mode));
  if (d.source_project) {
    out += ",\"source_project\":";
    write_json_string(out, *d.source_project);
  }
  out += ",\"points\":[";
  for (std::size_t i = 0; i < d.points.size(); ++i) {
    const SharedPoint& p = d.points[i];
    if (i) out.push_back(',');
    out += "{\"name\":";
    write_json_string(out, p.name);
    out += ",\"latitude\":" + format_json_f64(p.latitude);
    out += ",\"longitude\":" + format_json_f64(p.longitude);
    out += ",\"altitude_m\":" + (p.altitude_m ? format_json_f64(*p.altitude_m) : std::string("null"));
    out += ",\"category\":";
    write_json_string(out, p.category);
    put_field(out, "size", p.size);
    if (p.is_open_terrain) out += std::string(",\"is_open_terrain\":") + (*p.is_open_terrain ? "true" : "false");
    put_field(out, "notes", p.notes);
    put_field(out, "factor_sky", p.factor_sky);
    put_field(out, "factor_wind", p.factor_wind);
    put_field(out, "factor_slope", p.factor_slope);
    put_field(out, "factor_snow_cover", p.factor_snow_cover);
    put_field(out, "factor_forest_cover", p.factor_forest_cover);
    put_field(out, "origin_id", p.origin_id);
    out.push_back('}');
  }
  out += "],\"series\":[";
  for (std::size_t i = 0; i < d.series.size(); ++i) {
    const SharedSeries& s = d.series[i];
    if (i) out.push_back(',');
    // The index is written as it stands, so the points above must keep their order for it to
    // designate the same point.
    out += "{\"point_index\":" + std::to_string(s.point_index);
    out += ",\"role\":";
    write_json_string(out, s.role);
    out += ",\"source_type\":";
    write_json_string(out, s.source_type);
    out += ",\"clock_offset_seconds\":" + std::to_string(s.clock_offset_seconds);
    out += std::string(",\"raw_timestamp_was_utc\":") + (s.raw_timestamp_was_utc ? "true" : "false");
    put_field(out, "date_order", s.date_order);
    out += std::string(",\"date_format_uncertain\":") + (s.date_format_uncertain ? "true" : "false");
    put_field(out, "content_fingerprint", s.content_fingerprint);
    out += ",\"measurements\":[";
    for (std::size_t k = 0; k < s.measurements.size(); ++k) {
      if (k) out.push_back(',');
      out.push_back('[');
      out += std::to_string(s.measurements[k].first);
      out.push_back(',');
      out += format_json_f64(s.measurements[k].second);
      out.push_back(']');
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// An absent value fails only when required. A required text also needs at least one character,
// while an optional one may be present and empty.
Result<void, ShareError> check_share_text(std::string_view field, const std::optional<std::string>& value,
                                          std::size_t max_chars, bool required, bool allow_line_breaks,
                                          bool refuse_angle_brackets) {
  const std::string name(field);
  if (!value) {
    if (required) return err(invalid(name + " : obligatoire"));
    return {};
  }
  // Limits count characters, not bytes, so an accented letter that takes two bytes in UTF-8 counts
  // once.
  const std::size_t count = utf8::char_count(*value);
  const std::size_t min = required ? 1 : 0;
  if (count < min || count > max_chars)
    return err(invalid(name + " : " + std::to_string(min) + " à " + std::to_string(max_chars) + " caractères"));
  std::size_t pos = 0;
  // Moves on by the decoded length, so refused_char is given whole characters and not the separate
  // bytes of one.
  while (pos < value->size()) {
    const utf8::Char c = utf8::decode_at(*value, pos);
    pos += c.length;
    if (refused_char(c.code, allow_line_breaks, refuse_angle_brackets))
      return err(invalid(name + " : caractère non autorisé"));
  }
  return {};
}

// Stops at the first broken rule. The points are checked before the series, and the position in
// the message counts from zero: "points[2].latitude" is the third point.
Result<void, ShareError> validate_share_document(const ShareDocument& d) {
  if (d.format != kShareFormat)
    return err(invalid("format « " + d.format + " » non géré (attendu " + std::string(kShareFormat) + ")"));
  NVS_TRY(check_share_text("source_project", d.source_project, 200, false, false, true));
  if (d.points.empty() || d.points.size() > kMaxSharePoints)
    return err(invalid("1 à " + std::to_string(kMaxSharePoints) + " points attendus"));
  for (std::size_t i = 0; i < d.points.size(); ++i) {
    const SharedPoint& p = d.points[i];
    const std::string prefix = "points[" + std::to_string(i) + "]";
    NVS_TRY(check_share_text(prefix + ".name", p.name, 120, true, false, true));
    if (!in_range(p.latitude, -90, 90)) return err(invalid(prefix + ".latitude hors de [-90, 90]"));
    if (!in_range(p.longitude, -180, 180)) return err(invalid(prefix + ".longitude hors de [-180, 180]"));
    if (p.altitude_m && !in_range(*p.altitude_m, -500, 9000))
      return err(invalid(prefix + ".altitude_m hors de [-500, 9000]"));
    // Both texts are parsed even though the parsed values are not kept, because the rule after
    // them concerns the pair: a category and a size can each be known and still not go together.
    auto category = store::parse_point_category(p.category);
    if (!category) return err(invalid(prefix + " : " + category.error().text()));
    auto size = store::parse_point_size(p.size ? std::optional<std::string_view>(*p.size) : std::nullopt);
    if (!size) return err(invalid(prefix + " : " + size.error().text()));
    if (auto rule = store::validate_category_size(*category, *size); !rule)
      return err(invalid(prefix + " : " + rule.error().text()));
    // Notes are the one text where line breaks are allowed; like the factors below, they may also
    // contain < and >, which names and the source project may not.
    NVS_TRY(check_share_text(prefix + ".notes", p.notes, 4000, false, true, false));
    // Pairs each key with a pointer to its value, so one loop applies the same limits and names
    // the right field in the error. The pointers refer into d, which outlives the loop.
    const std::pair<const char*, const std::optional<std::string>*> factors[] = {
        {"factor_sky", &p.factor_sky},
        {"factor_wind", &p.factor_wind},
        {"factor_slope", &p.factor_slope},
        {"factor_snow_cover", &p.factor_snow_cover},
        {"factor_forest_cover", &p.factor_forest_cover}};
    for (const auto& [key, value] : factors)
      NVS_TRY(check_share_text(prefix + "." + key, *value, 200, false, false, false));
    if (p.origin_id) {
      bool ok = !p.origin_id->empty() && p.origin_id->size() <= 64;
      // The unsigned type matters, as isalnum is undefined for negative values. The 0x80 test
      // keeps out letters beyond ASCII that some locales would accept.
      for (unsigned char c : *p.origin_id) ok = ok && (std::isalnum(c) != 0 || c == '-') && c < 0x80;
      if (!ok) return err(invalid(prefix + ".origin_id invalide"));
    }
  }
  // Points mode ends here and must carry no series; the other mode needs at least one, so mode and
  // content cannot disagree.
  if (d.mode == ShareMode::Points) {
    if (!d.series.empty()) return err(invalid("le mode « points » ne transporte aucune série"));
    return {};
  }
  if (d.series.empty() || d.series.size() > kMaxShareSeries)
    return err(invalid("1 à " + std::to_string(kMaxShareSeries) + " séries attendues"));
  // Runs across all series, since the cap applies to the document and not to each series. It is
  // compared before a series' rows are walked, so the excess is refused without checking them one
  // by one.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < d.series.size(); ++i) {
    const SharedSeries& s = d.series[i];
    const std::string prefix = "series[" + std::to_string(i) + "]";
    // Indices count from zero: with three points, 0 to 2 are accepted and 3 is refused.
    if (s.point_index >= d.points.size()) return err(invalid(prefix + ".point_index hors des points transmis"));
    if (auto role = store::parse_series_role(s.role); !role) return err(invalid(prefix + " : " + role.error().text()));
    if (auto source = store::parse_source_type(s.source_type); !source)
      return err(invalid(prefix + " : " + source.error().text()));
    // 30 days of 86400 seconds make 2592000; both ends are accepted.
    if (s.clock_offset_seconds < -2'592'000 || s.clock_offset_seconds > 2'592'000)
      return err(invalid(prefix + ".clock_offset_seconds hors de ±30 jours"));
    // An absent date order is accepted; a present one has to be known.
    if (s.date_order && !store::parse_date_order(*s.date_order)) return err(invalid(prefix + ".date_order inconnu"));
    if (s.measurements.empty()) return err(invalid(prefix + " : aucune mesure"));
    total += s.measurements.size();
    if (total > kMaxShareMeasurements)
      return err(invalid("plus de " + std::to_string(kMaxShareMeasurements) + " mesures au total"));
    for (std::size_t k = 0; k < s.measurements.size(); ++k) {
      const auto& [raw, celsius] = s.measurements[k];
      // The bounds are 1 January 1990 and 1 January 2100 at midnight UTC, in Unix seconds, both
      // included. They apply to the raw timestamp, without clock_offset_seconds. Values in
      // milliseconds would exceed the upper bound for any date after mid-February 1970.
      if (raw < 631'152'000 || raw > 4'102'444'800 || !in_range(celsius, -90, 70))
        return err(invalid(prefix + ".measurements[" + std::to_string(k) +
                           "] : horodatage 1990-2100 et température [-90, 70] °C attendus"));
    }
  }
  return {};
}

}  // namespace nvs::share
