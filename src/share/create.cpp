/*
 * Builds a share from the local store, sends it to the server and records it. build_share reads
 * the database and returns the document together with its JSON text, after checking content and
 * size. upload_share sends that text but takes the mode and the measurement count from the same
 * BuiltShare, so its parts have to stay in step. The server's answer is checked before the row is
 * written. The revocation token goes into that row, and it serves at once to ask the server to
 * drop the share when the answer's values or the recording fail.
 */
#include "share/create.h"

#include <limits>

#include "analysis/export.h"
#include "core/helpers.h"
#include "net/http_client.h"
#include "share/code.h"
#include "share/json_fields.h"
#include "share/issued.h"
#include "store/errors.h"
#include "store/queries.h"
#include "store/records.h"

namespace nvs::share {

namespace {

using Kind = ShareError::Kind;

// The largest count an INTEGER column holds.
constexpr std::uint64_t kMaxStoredCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// An absent key and an explicit null both give an empty optional, so callers cannot tell them
// apart.
Result<std::optional<std::uint32_t>, std::string> opt_u32(const JsonFields& f, std::string_view key) {
  const Json* v = f.find(key);
  if (!v || v->is_null()) return std::optional<std::uint32_t>{};
  auto n = json_u64(*v);
  if (!n) return err(std::move(n.error()));
  // Checked before the cast, which would wrap: 4294967296 would become 0, and build_share reads a
  // period of 0 as no limit.
  if (*n > std::numeric_limits<std::uint32_t>::max())
    return err("invalid value: integer `" + std::to_string(*n) + "`, expected u32");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

// The two shared columns of a series' rows from `lower` on, oldest first.
Result<std::vector<SharedMeasurement>, store::DbError> read_shared_rows(store::Db& db, const std::string& series_id,
                                                                        std::int64_t lower) {
  // Declared before the statement, the guard outlives it: the statement is destroyed first, and
  // the guard is held for the whole read.
  auto guard = db.lock();
  auto stmt = guard->prepare(
      "SELECT raw_timestamp, temperature_celsius FROM measurements WHERE series_id = ?1 AND timestamp_utc >= ?2 "
      "ORDER BY timestamp_utc");
  if (!stmt) return err(std::move(stmt.error()));
  NVS_TRY(stmt->bind(1, series_id));
  NVS_TRY(stmt->bind(2, lower));
  std::vector<SharedMeasurement> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return err(std::move(more.error()));
    // A false step means no more rows; an error instead discards what was read, so no partial list
    // is returned.
    if (!*more) break;
    auto raw = stmt->get_int(0);
    if (!raw) return err(std::move(raw.error()));
    auto celsius = stmt->get_real(1);
    if (!celsius) return err(std::move(celsius.error()));
    rows.emplace_back(*raw, *celsius);
  }
  return rows;
}

// Enumerations become text here, the form validate_share_document parses again. An absent size
// stays absent.
SharedPoint shared_point_of(const store::Point& p) {
  SharedPoint s;
  s.name = p.name;
  s.latitude = p.latitude;
  s.longitude = p.longitude;
  s.altitude_m = p.altitude_m;
  s.category = std::string(store::to_text(p.category));
  if (p.size) s.size = std::string(store::to_text(*p.size));
  s.is_open_terrain = p.is_open_terrain;
  s.notes = p.notes;
  s.factor_sky = p.factor_sky;
  s.factor_wind = p.factor_wind;
  s.factor_slope = p.factor_slope;
  s.factor_snow_cover = p.factor_snow_cover;
  s.factor_forest_cover = p.factor_forest_cover;
  s.origin_id = p.id;
  return s;
}

}  // namespace

// Checks types, not values: an empty point_ids list, a repeated id or a ttl_days of 0 passes here
// and is dealt with by build_share or share_validity_days.
Result<ShareRequest, std::string> share_request_from_json(const Json& value) {
  auto f = JsonFields::open(value, "ShareRequest", {}, false);
  if (!f) return err(std::move(f.error()));
  ShareRequest r;
  NVS_TRY_ASSIGN(r.project_id, f->text("project_id"));
  const Json* ids = f->find("point_ids");
  if (!ids) return err(std::string("missing field `point_ids`"));
  if (!ids->is_array()) return err(store::invalid_type(*ids, "a sequence"));
  for (const Json& id : *ids) {
    if (!id.is_string()) return err(store::invalid_type(id, "a string"));
    r.point_ids.push_back(id.get<std::string>());
  }
  std::optional<bool> series;
  NVS_TRY_ASSIGN(series, f->opt_bool("include_series"));
  r.include_series = series.value_or(false);
  NVS_TRY_ASSIGN(r.ttl_days, opt_u32(*f, "ttl_days"));
  NVS_TRY_ASSIGN(r.period_days, opt_u32(*f, "period_days"));
  return r;
}

Json to_json(const CreatedShare& s) {
  Json j = Json::object();
  j["code"] = s.code;
  j["display_code"] = s.display_code;
  j["expires_at"] = format_utc_rfc3339(s.expires_at);
  j["mode"] = s.mode;
  j["point_count"] = s.point_count;
  j["series_count"] = s.series_count;
  j["measurement_count"] = s.measurement_count;
  return j;
}

// A separator goes before digit i when the digits left, i included, are a multiple of three:
// 1234567 is split at i = 1 and i = 4.
std::string format_thousands(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += "\u202F";
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_share_size(std::uint64_t bytes) {
  // Adding 1023 before dividing rounds up, so a points document one byte over its limit, 262145
  // bytes, shows as 257 Ko against 256 Ko.
  if (bytes < 1'048'576) return std::to_string((bytes + 1023) / 1024) + " Ko";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f Mo", static_cast<double>(bytes) / 1'048'576.0);
  return text;
}

// Clamps instead of refusing: 0 becomes 1 and 120 becomes 90.
std::uint32_t share_validity_days(std::optional<std::uint32_t> ttl_days) {
  if (!ttl_days) return 90;
  if (*ttl_days == 0) return 1;
  return *ttl_days > 90 ? 90 : *ttl_days;
}

Result<BuiltShare, AppError> build_share(store::Db& db, const ShareRequest& request, std::int64_t now) {
  if (request.point_ids.empty()) return err(ShareError::of(Kind::NothingToShare).to_app_error());
  if (request.point_ids.size() > kMaxSharePoints)
    return err(ShareError::of(Kind::Rejected, std::to_string(kMaxSharePoints) + " points au plus par partage")
                   .to_app_error());
  auto project = store::load_project_summary(db, request.project_id);
  if (!project) return err(store::app_error_of(project.error()));
  auto points = store::list_project_points(db, request.project_id);
  if (!points) return err(store::app_error_of(points.error()));
  std::vector<store::Point> kept;
  // With the project's points in the outer loop, the result keeps project order, takes a repeated
  // id once and ignores ids the project does not have. The break is required: p has been moved
  // from and must not be compared or pushed again.
  for (auto& p : *points) {
    for (const auto& id : request.point_ids) {
      if (id == p.id) {
        kept.push_back(std::move(p));
        break;
      }
    }
  }
  // Reached when none of the requested ids belongs to the project.
  if (kept.empty()) return err(ShareError::of(Kind::NothingToShare).to_app_error());

  // A period of 0 means the same as no period. Seven days give now - 604800; without a period the
  // smallest int64 lets every timestamp through.
  const bool bounded = request.period_days && *request.period_days != 0;
  const std::int64_t lower =
      bounded ? now - static_cast<std::int64_t>(*request.period_days) * 86'400 : std::numeric_limits<std::int64_t>::min();

  BuiltShare built;
  ShareDocument& doc = built.document;
  std::uint64_t heaviest_rows = 0;
  std::string heaviest_name;
  std::string_view heaviest_label;
  if (request.include_series) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      auto series = store::list_point_series(db, kept[i].id);
      if (!series) return err(store::app_error_of(series.error()));
      for (const auto& s : *series) {
        auto rows = read_shared_rows(db, s.id, lower);
        if (!rows) return err(store::app_error_of(rows.error()));
        // A series with no rows in the period is left out, because validate_share_document refuses
        // a series without measurements.
        if (rows->empty()) continue;
        built.measurement_count += rows->size();
        // Strictly greater, so the first of two equally long series is the one named in the error.
        if (rows->size() > heaviest_rows) {
          heaviest_rows = rows->size();
          heaviest_name = kept[i].name;
          heaviest_label = analysis::origin_label(s.source_type);
        }
        SharedSeries shared;
        // i is a position in kept. It stays valid as an index into doc.points because those are
        // filled from kept, in the same order, further down.
        shared.point_index = i;
        shared.role = std::string(store::to_text(s.role));
        shared.source_type = std::string(store::to_text(s.source_type));
        shared.clock_offset_seconds = s.clock_offset_seconds;
        shared.raw_timestamp_was_utc = s.raw_timestamp_was_utc;
        shared.date_order = std::string(store::to_text(s.date_order));
        shared.date_format_uncertain = s.date_format_uncertain;
        shared.content_fingerprint = s.content_fingerprint;
        shared.measurements = std::move(*rows);
        doc.series.push_back(std::move(shared));
      }
    }
  }
  // Tested after the loops so that the message can give the full total and the heaviest series. It
  // also comes before validation, which refuses the same excess without naming a series.
  if (built.measurement_count > kMaxShareMeasurements)
    return err(AppError::other("Trop de mesures pour un seul partage : " + format_thousands(built.measurement_count) +
                               " (limite " + format_thousands(kMaxShareMeasurements) +
                               "). La série la plus lourde est « " + heaviest_name + " » (" +
                               std::string(heaviest_label) + "), avec " + format_thousands(heaviest_rows) +
                               " mesures. Choisissez une période plus courte dans « Période des mesures », "
                               "décochez ce point, ou partagez les points seuls."));

  for (const auto& p : kept) doc.points.push_back(shared_point_of(p));
  doc.created_at = now;
  // The mode follows what was found, not what was asked: if include_series is set but no series
  // has rows in the period, the document is sent as points alone.
  doc.mode = doc.series.empty() ? ShareMode::Points : ShareMode::PointsSeries;
  std::string source;
  // The cut matches the 200 characters validate_share_document allows for source_project, so a
  // long project name does not block the share.
  push_first_chars(source, project->name, 200);
  doc.source_project = std::move(source);

  if (auto valid = validate_share_document(doc); !valid)
    return err(AppError::other("Ce partage ne peut pas partir tel quel — " + valid.error().display() +
                               ". Corrigez le point concerné puis réessayez."));
  built.json = write_share_document(doc);
  // The limit depends on the mode: 8 MiB with series, 256 KiB for points alone.
  const std::size_t limit = doc.mode == ShareMode::PointsSeries ? kMaxSeriesJsonBytes : kMaxPointsJsonBytes;
  if (built.json.size() > limit)
    return err(ShareError::of(Kind::TooLarge, format_share_size(built.json.size()), format_share_size(limit))
                   .to_app_error());
  return built;
}

// Order matters here: revoking needs both the code and the token, so these are checked first, then
// the values to be stored, and the row is written last.
Result<CreatedShare, AppError> upload_share(store::Db& db, const platform::SecretProtector& protector,
                                            const ShareServer& server, const BuiltShare& built,
                                            std::optional<std::uint32_t> ttl_days, const std::string& project_id) {
  auto created = publish_share(server, share_validity_days(ttl_days), built.json);
  if (!created) return err(created.error().to_app_error());
  auto code = normalize_share_code(created->code);
  if (!code) return err(ShareError::of(Kind::Unexpected, "code mal formé").to_app_error());
  // The token is later sent in a header: visible ASCII only.
  const std::string& token = created->revoke_token;
  if (token.size() < 16 || token.size() > 128 || !net::is_visible_ascii_token(token))
    return err(ShareError::of(Kind::Unexpected, "jeton de révocation mal formé").to_app_error());

  // An answer the store cannot hold is refused like the others; this share can still be withdrawn.
  const auto expires_at = share_instant_from_seconds(created->expires_at);
  // The date is tested first, so it is the one reported when both are bad. The counts are unsigned
  // in the answer but go into signed columns, hence the upper bound.
  const char* bad_value = !expires_at ? "date invalide"
                          : created->point_count > kMaxStoredCount || created->series_count > kMaxStoredCount
                              ? "nombre de points ou de séries invalide"
                              : nullptr;
  if (bad_value) {
    (void)revoke_share_on_server(server, *code, token);
    return err(ShareError::of(Kind::Unexpected, std::string(bad_value) + " (le partage a été retiré du serveur)")
                   .to_app_error());
  }

  // Taken after the server's answer, so it can be later than the document's own created_at.
  const std::int64_t now = now_utc().time_since_epoch().count();
  IssuedShareRow row;
  row.code = *code;
  row.project_id = project_id;
  row.mode = std::string(to_text(built.document.mode));
  // The point and series counts are the server's; the measurement count is the local one, as the
  // answer carries none.
  row.point_count = created->point_count;
  row.series_count = created->series_count;
  row.measurement_count = built.measurement_count;
  row.created_at = now;
  row.expires_at = created->expires_at;
  row.revoke_token = token;
  if (auto recorded = record_issued_share(db, protector, row); !recorded) {
    (void)revoke_share_on_server(server, *code, token);
    return err(AppError::other("Le partage n'a pas pu être enregistré sur ce poste (" + recorded.error() +
                               ") ; il a été retiré du serveur."));
  }
  CreatedShare out;
  // code keeps the server's spelling. display_code is made from the normalised one, whose six
  // characters display_share_code needs in order to insert the hyphen.
  out.code = created->code;
  out.display_code = display_share_code(*code);
  out.expires_at = *expires_at;
  out.mode = row.mode;
  out.point_count = created->point_count;
  out.series_count = created->series_count;
  out.measurement_count = built.measurement_count;
  return out;
}

}  // namespace nvs::share
