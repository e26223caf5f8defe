/*
 * Brings a share from the server into a project, in stages that fail before anything is written.
 * preview_share and download_share talk to the server and check its answer; the import then
 * converts the whole document in memory and writes it in one store::write_whole call. Points are
 * converted before series, because a series names its point by position and needs the id given to
 * the point at that position. The project id is filled in during the write, since a new project
 * does not exist before then.
 */
#include "share/receive.h"

#include <algorithm>

#include "core/helpers.h"
#include "core/utf8.h"
#include "import/fingerprint.h"
#include "share/code.h"
#include "share/json_fields.h"
#include "store/errors.h"
#include "store/queries.h"
#include "store/series_writes.h"

namespace nvs::share {

namespace {

using Kind = ShareError::Kind;

struct PreparedSeries {
  store::LoggerSeries series;
  std::vector<store::Measurement> rows;
};

// The document's origin_id is not carried over. project_id is empty during preparation and is set
// on the finished point just before its insert.
store::NewPoint new_point_of(const SharedPoint& p, const std::string& project_id) {
  store::NewPoint n;
  n.project_id = project_id;
  n.name = p.name;
  n.latitude = p.latitude;
  n.longitude = p.longitude;
  n.altitude_m = p.altitude_m;
  n.category = p.category;
  n.size = p.size;
  n.factor_sky = p.factor_sky;
  n.factor_wind = p.factor_wind;
  n.factor_slope = p.factor_slope;
  n.factor_snow_cover = p.factor_snow_cover;
  n.factor_forest_cover = p.factor_forest_cover;
  n.is_open_terrain = p.is_open_terrain;
  n.notes = p.notes;
  return n;
}

Result<PreparedSeries, AppError> prepare_series(const SharedSeries& s, const std::string& point_id,
                                                const std::string& reference) {
  PreparedSeries out;
  store::LoggerSeries& series = out.series;
  // A fresh id for each import, made before the loop so that each row can refer to it.
  series.id = new_uuid_v4();
  series.point_id = point_id;
  auto source = store::parse_source_type(s.source_type);
  if (!source) return err(store::app_error_of(source.error()));
  series.source_type = *source;
  auto role = store::parse_series_role(s.role);
  if (!role) return err(store::app_error_of(role.error()));
  series.role = *role;
  series.imported_at = UtcInstant{now_utc().time_since_epoch().count(), 0};
  series.raw_file_reference = reference;
  series.clock_offset_seconds = s.clock_offset_seconds;
  series.raw_timestamp_was_utc = s.raw_timestamp_was_utc;
  series.label = reference;
  // A date order that is absent or cannot be parsed falls back to DayFirst, whereas an unknown
  // source type or role is an error.
  series.date_order =
      s.date_order ? store::parse_date_order(*s.date_order).value_or(store::DateOrder::DayFirst) : store::DateOrder::DayFirst;
  series.date_format_uncertain = s.date_format_uncertain;

  const store::SharedText series_id(series.id);
  out.rows.reserve(s.measurements.size());
  std::optional<NaiveDateTime> earliest;
  std::optional<NaiveDateTime> latest;
  for (const auto& [raw_seconds, celsius] : s.measurements) {
    // Two conversions can fail: the raw seconds to a date, and that date shifted by the clock
    // offset. Either failure refuses the whole series, and with it the whole import.
    auto raw = naive_from_epoch_seconds(raw_seconds);
    std::optional<UtcInstant> utc;
    if (raw) utc = store::apply_clock_offset(*raw, s.clock_offset_seconds);
    if (!raw || !utc)
      return err(ShareError::of(Kind::InvalidContent, "horodatage hors de l'intervalle représentable").to_app_error());
    // The bounds stay on the raw logger clock, before the offset, and are found by comparison, so
    // the rows need not be in time order. With no measurement both stay empty.
    if (!earliest || *raw < *earliest) earliest = raw;
    if (!latest || *raw > *latest) latest = raw;
    store::Measurement m;
    m.series_id = series_id;
    m.timestamp_utc = *utc;
    m.raw_timestamp = UtcInstant{raw->seconds, raw->nanos};
    m.temperature_celsius = celsius;
    out.rows.push_back(std::move(m));
  }
  // The fingerprint is recomputed from the received rows instead of taken from
  // s.content_fingerprint. Its start needs the row count and both bounds, hence a second pass over
  // the measurements once the first has found them.
  auto fp = import::start_content_fingerprint(s.measurements.size(), earliest, latest);
  for (const auto& [raw_seconds, celsius] : s.measurements)
    import::add_content_fingerprint_row(fp, raw_seconds, celsius, std::nullopt);
  series.content_fingerprint = import::finish_content_fingerprint(fp);
  return out;
}

// A document checked and converted, its points not yet in a project.
struct PreparedShare {
  std::vector<store::Point> points;
  std::vector<PreparedSeries> series;
};

// Every point and series is checked and converted before the first write.
Result<PreparedShare, AppError> prepare_share(const std::string& code, const ShareDocument& document) {
  const std::string reference = "Partage NVS " + display_share_code(code);
  PreparedShare out;
  out.points.reserve(document.points.size());
  for (const auto& p : document.points) {
    auto point = store::new_point_from_input(new_point_of(p, {}));
    if (!point) return err(store::app_error_of(point.error()));
    out.points.push_back(std::move(*point));
  }
  out.series.reserve(document.series.size());
  for (const auto& s : document.series) {
    // Must come before the indexing below: with 3 points, indexes 0 to 2 are accepted and 3 is
    // refused.
    if (s.point_index >= out.points.size())
      return err(ShareError::of(Kind::InvalidContent, "point_index hors des points transmis").to_app_error());
    auto prepared = prepare_series(s, out.points[s.point_index].id, reference);
    if (!prepared) return err(std::move(prepared.error()));
    out.series.push_back(std::move(*prepared));
  }
  return out;
}

// Inside the caller's transaction: the points, then each series with its rows, into the project.
Result<ImportCounts, store::StoreError> write_prepared_share(store::Conn& conn, PreparedShare& share,
                                                             const std::string& project_id) {
  // Foreign keys are off for the bulk rows: the project is looked up here, and the series check their points.
  store::Stmt project;
  NVS_TRY_ASSIGN(project, conn.prepare("SELECT 1 FROM projects WHERE id = ?1"));
  NVS_TRY(project.bind(1, project_id));
  bool found = false;
  NVS_TRY_ASSIGN(found, project.step());
  if (!found) return err(store::not_found("Projet", project_id));
  ImportCounts counts;
  for (auto& point : share.points) {
    point.project_id = project_id;
    NVS_TRY(store::insert_point(conn, point));
    ++counts.points;
  }
  for (auto& s : share.series) {
    std::uint64_t inserted = 0;
    NVS_TRY_ASSIGN(inserted, store::insert_series_rows(
                                 conn, s.series, s.rows.size(),
                                 [&](std::size_t i, store::Measurement& out) { out = s.rows[i]; }));
    // Swapping with an empty vector gives the rows' memory back at once, where clear() would keep
    // the capacity. The share is consumed by this and cannot be written a second time.
    std::vector<store::Measurement>().swap(s.rows);
    ++counts.series;
    // Adds the number insert_series_rows reports, not the number of rows offered.
    counts.measurements += inserted;
  }
  return counts;
}

}  // namespace

Json to_json(const SharePreview& p) {
  Json j = Json::object();
  j["code"] = p.code;
  j["display_code"] = p.display_code;
  j["mode"] = p.mode;
  j["point_count"] = p.point_count;
  j["series_count"] = p.series_count;
  j["source_project"] = p.source_project ? Json(*p.source_project) : Json(nullptr);
  j["created_at"] = format_utc_rfc3339(p.created_at);
  j["expires_at"] = format_utc_rfc3339(p.expires_at);
  return j;
}

Result<ImportTarget, std::string> import_target_from_json(const Json& value) {
  auto f = JsonFields::open(value, "ImportTarget", {}, false);
  if (!f) return err(std::move(f.error()));
  std::string kind;
  NVS_TRY_ASSIGN(kind, f->text("kind"));
  ImportTarget t;
  // A new project returns before project_id is looked at; that field is required for "existing"
  // alone.
  if (kind == "new_project") return t;
  if (kind != "existing") return err("unknown variant `" + kind + "`, expected `new_project` or `existing`");
  t.new_project = false;
  NVS_TRY_ASSIGN(t.project_id, f->text("project_id"));
  return t;
}

Json to_json(const ShareImportResult& r) {
  Json j = Json::object();
  j["project_id"] = r.project_id;
  j["project_name"] = r.project_name;
  j["points_created"] = r.points_created;
  j["series_created"] = r.series_created;
  j["measurements_written"] = r.measurements_written;
  return j;
}

Result<SharePreview, ShareError> preview_share(const ShareServer& server, std::string_view typed_code) {
  auto code = normalize_share_code(typed_code);
  if (!code) return err(std::move(code.error()));
  auto answer = fetch_share_preview(server, *code);
  if (!answer) return err(std::move(answer.error()));
  // Without this check a preview could show the details of another share under the typed code.
  if (answer->code != *code) return err(ShareError::of(Kind::Unexpected, "le serveur a répondu pour un autre code"));
  // These arguments allow an absent name, cap it at 200 characters and refuse line breaks and
  // angle brackets, before the name is copied into the preview.
  NVS_TRY(check_share_text("source_project", answer->source_project, 200, false, false, true));
  SharePreview p;
  p.code = answer->code;
  p.display_code = display_share_code(*code);
  p.mode = answer->mode;
  p.point_count = answer->point_count;
  p.series_count = answer->series_count;
  p.source_project = answer->source_project;
  NVS_TRY_ASSIGN(p.created_at, share_instant_from_seconds(answer->created_at));
  NVS_TRY_ASSIGN(p.expires_at, share_instant_from_seconds(answer->expires_at));
  return p;
}

Result<ShareDocument, ShareError> download_share(const ShareServer& server, std::string_view typed_code) {
  auto code = normalize_share_code(typed_code);
  if (!code) return err(std::move(code.error()));
  auto body = fetch_share_document(server, *code);
  if (!body) return err(std::move(body.error()));
  auto document = read_share_document(*body);
  if (!document) return err(std::move(document.error()));
  // A second, separate check: the reader has refused JSON of the wrong shape, and this refuses
  // values beyond the document's limits.
  NVS_TRY(validate_share_document(*document));
  return std::move(*document);
}

std::string share_project_name(const std::string& code, const std::optional<std::string>& source_project) {
  std::string name = "Partage " + display_share_code(code);
  if (source_project) {
    // A name made of blanks adds nothing, not even the dash; "  Col Vert  " adds " — Col Vert"
    // after the display code.
    const std::string_view trimmed = utf8::trim(*source_project);
    if (!trimmed.empty()) name += " — " + std::string(trimmed);
  }
  std::string cut;
  // The limit of 120 characters covers the prefix too, so a long source name loses its end.
  push_first_chars(cut, name, 120);
  return cut;
}

Result<ImportCounts, AppError> write_share_into_project(store::Db& db, const std::string& code,
                                                        const ShareDocument& document,
                                                        const std::string& project_id) {
  // Runs before write_whole, so a series that cannot be converted fails without starting the
  // write. The document's limits are left to the caller: validate_share_document is not called
  // here, though preparation still checks the point indexes, roles and source types.
  auto share = prepare_share(code, document);
  if (!share) return err(std::move(share.error()));
  auto counts = store::write_whole(
      db, [&](store::Conn& conn) { return write_prepared_share(conn, *share, project_id); });
  if (!counts) return err(store::app_error_of(counts.error()));
  return *counts;
}

Result<ShareImportResult, AppError> import_share_document(store::Db& db, const std::string& code,
                                                          const ShareDocument& document,
                                                          const ImportTarget& target) {
  if (auto valid = validate_share_document(document); !valid) return err(valid.error().to_app_error());
  store::ProjectSummary project;
  if (!target.new_project) {
    // An unknown project fails here, before the conversion work, and the summary supplies the name
    // for the result. write_prepared_share looks the id up again inside the transaction.
    auto existing = store::load_project_summary(db, target.project_id);
    if (!existing) return err(store::app_error_of(existing.error()));
    project = std::move(*existing);
  }
  auto share = prepare_share(code, document);
  if (!share) return err(std::move(share.error()));
  // The new project, its points and its series land together or not at all.
  auto counts = store::write_whole(db, [&](store::Conn& conn) -> Result<ImportCounts, store::StoreError> {
    if (target.new_project) {
      // Assigns the outer `project` through the capture: the write below needs its id, and the
      // result reads its id and name after success.
      NVS_TRY_ASSIGN(project,
                     store::create_project_record(conn, share_project_name(code, document.source_project)));
    }
    return write_prepared_share(conn, *share, project.id);
  });
  if (!counts) return err(store::app_error_of(counts.error()));
  ShareImportResult r;
  r.project_id = project.id;
  r.project_name = project.name;
  r.points_created = counts->points;
  r.series_created = counts->series;
  r.measurements_written = counts->measurements;
  return r;
}

}  // namespace nvs::share
