/*
 * Carries import values across the JSON boundary: the shared payload members come in, reports,
 * duplicate suspicions and outcomes go out, and import errors become French sentences plus a short
 * diagnostic form. Reading runs through a JsonRecordReader whose first complaint becomes the error
 * result. Writing nests: the outcome converts its report or suspicion, and the report in turn
 * converts its layout and date evidence, each overload starting from an empty object. An absent
 * optional is written as null, so its key stays in the output. No state is kept between calls.
 */
#include "import/types.h"

#include <limits>

#include "core/json_read.h"
#include "store/records.h"

namespace nvs::import {
namespace {

Json text_or_null(const std::optional<std::string>& v) { return store::json_text(v); }

// Works for signed numbers as well: the report's sample interval is an int64 and passes through
// here with its sign.
template <class T>
Json uint_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

namespace {

// The reader must have been built on this same payload, since the object check looks at one and
// the member reads at the other. The && chain stops at the first member that fails, so with
// several bad members the order of the calls decides which complaint the caller gets: a bad
// "point_id" hides a missing "role".
Result<ImportCommon, std::string> read_import_common(const Json& payload, JsonRecordReader& r) {
  if (!payload.is_object()) return err(store::invalid_type(payload, "struct ImportCommon"));
  ImportCommon c;
  const bool ok = r.text("point_id", c.point_id) && r.take_text_or_default("content", c.content) &&
                  r.opt_text("file_name", c.file_name) && r.text("role", c.role) &&
                  r.int64_or_default("clock_offset_seconds", c.clock_offset_seconds) &&
                  r.boolean_or_default("raw_timestamp_was_utc", c.raw_timestamp_was_utc) &&
                  r.opt_text("logger_serial", c.logger_serial) && r.opt_text("label", c.label) &&
                  r.boolean_or_default("force_duplicate", c.force_duplicate);
  // The members read before the failure are dropped with c, so a caller gets either a complete
  // value or an error.
  if (!ok) return err(r.take_error());
  return c;
}

}  // namespace

Result<ImportCommon, std::string> deserialize_import_common(const Json& payload) {
  JsonRecordReader r(payload);
  return read_import_common(payload, r);
}

// A named parameter is an lvalue, so the reader gets a non-const Json here and a const one in the
// overload above; that is the whole difference between the two. The caller must not count on the
// payload's texts after the call.
Result<ImportCommon, std::string> deserialize_import_common(Json&& payload) {
  JsonRecordReader r(payload);
  return read_import_common(payload, r);
}

ImportCommon clone_import_common(const ImportCommon& common) { return common; }

// The index form of get_if gives null for the other alternative instead of throwing, and the
// numbers 0 and 1 here and in duplicate() follow the order of the variant's types. An outcome
// built around a null report also gives null, although is_imported() is then true, so test the
// pointer before using it.
const ImportReport* ImportOutcome::report() const {
  const auto* p = std::get_if<0>(&value);
  return p ? p->get() : nullptr;
}

const DuplicateSuspicion* ImportOutcome::duplicate() const {
  const auto* p = std::get_if<1>(&value);
  return p ? p->get() : nullptr;
}

std::unique_ptr<ImportReport> box_import_report(ImportReport report) {
  return std::make_unique<ImportReport>(std::move(report));
}

// The size test also keeps begin() + n inside the vector. With 130 warnings and n = 100 the last
// 30 go and the rest keep their order; with 100 or fewer nothing changes.
void take_first_warnings(std::vector<ImportWarning>& warnings, std::size_t n) {
  if (warnings.size() > n) warnings.erase(warnings.begin() + static_cast<std::ptrdiff_t>(n), warnings.end());
}

// The switch has no default label, so a compiler that checks enum switches can point out a Kind
// added without a sentence. Such a kind would get the empty string returned after the switch.
std::string ImportError::text() const {
  switch (kind) {
    case Kind::EmptyFile:
      return "Le fichier est vide.";
    case Kind::NoDataRows:
      return "Aucune ligne de données exploitable n'a été trouvée (" + to_decimal(inspected_lines) +
             " lignes inspectées). Le format ne correspond pas à ce que le parseur attend — utilisez "
             "l'import manuel.";
    case Kind::NoTimestampColumn:
      return "Impossible de trouver la colonne de date et heure, ni par les intitulés, ni par le contenu des "
             "lignes. Utilisez l'import manuel pour la désigner.";
    case Kind::NoTemperatureColumn:
      return "Impossible de trouver la colonne de température. Utilisez l'import manuel pour la désigner.";
    case Kind::InvalidMapping:
      return "Mapping de colonnes invalide : " + explanation;
    case Kind::WorkbookLimit:
      return "Classeur xlsx refusé, une limite de lecture est atteinte : " + explanation +
             ". S'il s'agit d'un export ElitechLog, exportez une période plus courte.";
    case Kind::NotElitechWorkbook:
      return "Ce classeur n'est pas un export ElitechLog : aucune de ses feuilles ne porte d'intitulés de date et "
             "de température au-dessus de mesures datées. Pour importer ses mesures, enregistrez la feuille qui "
             "les contient au format CSV depuis votre tableur, puis chargez ce fichier CSV avec « Autre : "
             "désigner les colonnes ».";
    case Kind::DamagedWorkbook:
      return "Classeur xlsx endommagé : " + explanation +
             ". Ouvrez-le dans votre tableur et enregistrez-le à nouveau au format .xlsx, ou exportez-le à "
             "nouveau depuis ElitechLog.";
    case Kind::NotWorkbookArchive:
      return "Ce fichier est une archive zip mais pas un classeur xlsx lisible : " + explanation +
             ". S'il s'agit d'un classeur, ouvrez-le dans votre tableur et enregistrez-le au format .xlsx.";
    case Kind::ProtectedWorkbook:
      return "Ce classeur est protégé par mot de passe et ne peut pas être lu. Ouvrez-le dans votre tableur, "
             "retirez le mot de passe, puis enregistrez-le au format .xlsx et importez ce fichier.";
    case Kind::LegacyWorkbook:
      return "Ce fichier est un classeur Excel 97–2003 (format binaire .xls), qui ne peut pas être lu ici. "
             "Ouvrez-le dans votre tableur et enregistrez-le au format .xlsx ou CSV, puis importez ce "
             "fichier.";
    // The explanation chooses the advice. When it is empty there is no rejected line to show and
    // the user is told to skip fewer lines; otherwise the first rejected line is quoted, because
    // the chosen columns are then the likelier cause.
    case Kind::NoMappedRows:
      if (explanation.empty())
        return "Aucune ligne de données après les lignes sautées (" + to_decimal(inspected_lines) +
               " lignes inspectées) : réduisez le nombre de lignes à sauter.";
      return "Aucune ligne n'a pu être lue avec les colonnes désignées (" + to_decimal(inspected_lines) +
             " lignes inspectées). Première ligne écartée : " + explanation;
  }
  return {};
}

// Names the kind as an identifier instead of a sentence. Explanations go through a JSON dump to be
// quoted and escaped, so the text a"b under InvalidMapping gives InvalidMapping("a\"b"). The
// replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw
// while an error is being reported.
std::string ImportError::debug() const {
  switch (kind) {
    case Kind::EmptyFile:
      return "EmptyFile";
    case Kind::NoDataRows:
      return "NoDataRows { inspected_lines: " + to_decimal(inspected_lines) + " }";
    case Kind::NoTimestampColumn:
      return "NoTimestampColumn";
    case Kind::NoTemperatureColumn:
      return "NoTemperatureColumn";
    case Kind::InvalidMapping:
      return "InvalidMapping(" + Json(explanation).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    case Kind::WorkbookLimit:
      return "WorkbookLimit(" + Json(explanation).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    case Kind::NotElitechWorkbook:
      return "NotElitechWorkbook";
    // Only the line count is written here; the rejected line held in the explanation appears in
    // text() alone.
    case Kind::NoMappedRows:
      return "NoMappedRows { inspected_lines: " + to_decimal(inspected_lines) + " }";
    case Kind::DamagedWorkbook:
      return "DamagedWorkbook(" + Json(explanation).dump(-1, ' ', false, Json::error_handler_t::replace) +
             ")";
    case Kind::NotWorkbookArchive:
      return "NotWorkbookArchive(" + Json(explanation).dump(-1, ' ', false, Json::error_handler_t::replace) +
             ")";
    case Kind::ProtectedWorkbook:
      return "ProtectedWorkbook";
    case Kind::LegacyWorkbook:
      return "LegacyWorkbook";
  }
  return {};
}

// Both wordings are built at this point, so the French sentence and the diagnostic form travel
// together in the application error.
AppError import_app_error(const ImportError& e) {
  return AppError::component(AppErrorCase::Import, ComponentError{e.text(), e.debug(), nullptr});
}

// Json(evidence) finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of the type. The same holds for the other to_json functions here.
void to_json(Json& j, const DateOrderEvidence& e) {
  j = Json::object();
  j["order"] = std::string(store::to_text(e.order));
  j["day_first_hits"] = e.day_first_hits;
  j["month_first_hits"] = e.month_first_hits;
  j["ambiguous_hits"] = e.ambiguous_hits;
  j["iso_hits"] = e.iso_hits;
  j["uncertain"] = e.uncertain;
  j["conflicting"] = e.conflicting;
  j["first_conflict_line"] = uint_or_null(e.first_conflict_line);
  j["samples"] = e.samples;
  // Both arms are spelled as Json because the conditional operator needs a common type for a
  // string and a null.
  j["sequence"] = e.sequence ? Json(*e.sequence) : Json(nullptr);
}

void to_json(Json& j, const DetectedLayout& l) {
  j = Json::object();
  j["delimiter"] = l.delimiter;
  j["header_line_number"] = uint_or_null(l.header_line_number);
  j["header_labels"] = l.header_labels;
  // The variant is written as an object with one key naming the case: {"Single": 0} for a shared
  // column, or {"DateAndTime": {"date": 0, "time": 1}} for two.
  Json ts = Json::object();
  if (const auto* single = std::get_if<SingleColumn>(&l.timestamp)) {
    ts["Single"] = single->column;
  } else {
    // Relies on the variant having just two alternatives; with a third one, std::get would throw
    // here.
    const auto& dt = std::get<DateAndTimeColumns>(l.timestamp);
    Json inner = Json::object();
    inner["date"] = dt.date;
    inner["time"] = dt.time;
    ts["DateAndTime"] = std::move(inner);
  }
  j["timestamp"] = std::move(ts);
  j["temperature_column"] = l.temperature_column;
  j["humidity_column"] = uint_or_null(l.humidity_column);
  j["positional_fallback"] = l.positional_fallback;
}

Json serialize_detected_layout(const DetectedLayout& layout) { return Json(layout); }

// Adds one key to an object the caller has already started, leaving its other members in place.
void serialize_date_order_report_entry(Json& object, const DateOrderEvidence& evidence) {
  object["date_order"] = Json(evidence);
}

void serialize_warnings_entry(Json& object, const std::vector<ImportWarning>& warnings) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json list = Json::array();
  for (const auto& w : warnings) list.push_back(Json(w));
  object["warnings"] = std::move(list);
}

// Counts are copied as they stand, not derived from the lists. The warnings are written in full,
// so any cap must be applied before this point, and warning_count may exceed the length of the
// list.
void to_json(Json& j, const ImportReport& r) {
  j = Json::object();
  j["series_id"] = r.series_id;
  j["point_id"] = r.point_id;
  j["point_name"] = r.point_name;
  j["source_type"] = std::string(store::to_text(r.source_type));
  j["role"] = std::string(store::to_text(r.role));
  j["imported_count"] = r.imported_count;
  j["updated_count"] = r.updated_count;
  j["unchanged_count"] = r.unchanged_count;
  j["corrected_kept_count"] = r.corrected_kept_count;
  j["skipped_count"] = r.skipped_count;
  j["duplicate_count"] = r.duplicate_count;
  j["warning_count"] = r.warning_count;
  serialize_warnings_entry(j, r.warnings);
  j["period_start_utc"] = store::json_instant(r.period_start_utc);
  j["period_end_utc"] = store::json_instant(r.period_end_utc);
  j["clock_offset_seconds"] = r.clock_offset_seconds;
  j["raw_timestamp_was_utc"] = r.raw_timestamp_was_utc;
  j["logger_serial"] = text_or_null(r.logger_serial);
  j["sample_interval_seconds"] = uint_or_null(r.sample_interval_seconds);
  j["layout"] = r.layout ? Json(*r.layout) : Json(nullptr);
  serialize_date_order_report_entry(j, r.date_order);
  j["date_format_uncertain"] = r.date_format_uncertain;
  j["content_fingerprint"] = text_or_null(r.content_fingerprint);
  j["forced_duplicate"] = r.forced_duplicate;
  j["data_license"] = text_or_null(r.data_license);
  j["attribution"] = text_or_null(r.attribution);
  serialize_anomalies_entry(j, r.anomalies);
  analysis::serialize_stats_entry(j, r.stats);
  j["notes"] = r.notes;
  // The anomalies feed two keys through two calls: the list above and the total here. Both must
  // receive the same r.anomalies or the count would not match the list.
  serialize_anomaly_count_entry(j, r.anomalies);
}

// imported_at is a plain instant and is formatted directly, while the two period bounds are
// optional and go through json_instant. measurement_count belongs to the earlier series and
// incoming_count to the import that was stopped.
void to_json(Json& j, const DuplicateSuspicion& d) {
  j = Json::object();
  j["series_id"] = d.series_id;
  j["point_id"] = d.point_id;
  j["point_name"] = d.point_name;
  j["imported_at"] = format_utc_rfc3339(d.imported_at);
  j["source_type"] = std::string(store::to_text(d.source_type));
  j["role"] = std::string(store::to_text(d.role));
  j["raw_file_reference"] = text_or_null(d.raw_file_reference);
  j["label"] = text_or_null(d.label);
  j["measurement_count"] = d.measurement_count;
  j["period_start_utc"] = store::json_instant(d.period_start_utc);
  j["period_end_utc"] = store::json_instant(d.period_end_utc);
  j["incoming_count"] = d.incoming_count;
  j["fingerprint"] = d.fingerprint;
  j["message"] = d.message;
}

void serialize_duplicate_entry(Json& object, const DuplicateSuspicion& duplicate) {
  object["duplicate"] = Json(duplicate);
}

// The "outcome" text tells the receiver which key comes with it: "imported" goes with "report",
// "duplicate_suspected" with "duplicate". If the variant holds a null pointer, neither branch runs
// and the result is an empty object.
void to_json(Json& j, const ImportOutcome& outcome) {
  j = Json::object();
  if (const ImportReport* r = outcome.report()) {
    j["outcome"] = "imported";
    j["report"] = Json(*r);
  } else if (const DuplicateSuspicion* d = outcome.duplicate()) {
    j["outcome"] = "duplicate_suspected";
    serialize_duplicate_entry(j, *d);
  }
}

std::string serialize_import_outcome(const ImportOutcome& outcome) {
  // An indent of -1 gives one line without added spaces. Labels and names may hold bytes that are
  // not valid UTF-8; the replace handler turns them into U+FFFD so that the dump does not throw.
  return Json(outcome).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace nvs::import
