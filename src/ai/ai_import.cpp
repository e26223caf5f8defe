/*
 * Turns the import command's JSON into measurement rows and stores them through the shared import
 * routine. read_ai_import_payload checks the shape and picks one of two sources: a file mapping or
 * rows already reviewed. import_ai then gets its rows by applying the mapping to the text or by
 * converting the reviewed rows, and both paths end in the same persist_import call. A malformed
 * payload is refused as a whole, while a single reviewed row that can't be used costs a warning.
 */
#include "ai/ai_import.h"

#include "core/helpers.h"
#include "core/json_read.h"
#include "core/time_format.h"
#include "import/parsing.h"
#include "import/persist.h"

namespace nvs::ai {

// Takes the JSON by rvalue so that the common part, which holds the file's text, can be moved out
// instead of copied. The source_kind entry is a separate member, so its iterator stays usable
// after that move.
Result<AiImportPayload, std::string> read_ai_import_payload(Json&& value) {
  if (!value.is_object()) return err(invalid_type_text(value, "struct AiImportPayload"));
  const auto common_it = value.find("common");
  if (common_it == value.end()) return err(std::string("missing field `common`"));
  const auto kind_it = value.find("source_kind");
  if (kind_it == value.end()) return err(std::string("missing field `source_kind`"));
  AiImportPayload p;
  NVS_TRY_ASSIGN(p.common, import::deserialize_import_common(std::move(*common_it)));
  const Json& kind = *kind_it;
  if (!kind.is_object()) return err(invalid_type_text(kind, "internally tagged enum AiSourceKind"));
  const auto tag = kind.find("kind");
  if (tag == kind.end()) return err(std::string("missing field `kind`"));
  if (!tag->is_string()) return err(invalid_type_text(*tag, "variant identifier"));
  const std::string& name = tag->get_ref<const std::string&>();
  if (name == "TextMapped") {
    const auto m = kind.find("mapping");
    if (m == kind.end()) return err(std::string("missing field `mapping`"));
    TextMapped t;
    NVS_TRY_ASSIGN(t.mapping, read_ai_file_mapping(*m));
    p.source_kind = std::move(t);
  } else if (name == "DirectRows") {
    const auto rows = kind.find("rows");
    if (rows == kind.end()) return err(std::string("missing field `rows`"));
    if (!rows->is_array()) return err(invalid_type_text(*rows, "a sequence"));
    DirectRows d;
    for (const Json& r : *rows) {
      // One malformed row refuses the whole payload, unlike an unreadable timestamp, which
      // parse_direct_rows later turns into a warning.
      AiPreviewRow row;
      NVS_TRY_ASSIGN(row, read_ai_preview_row(r));
      d.rows.push_back(std::move(row));
    }
    p.source_kind = std::move(d);
  } else {
    return err("unknown variant `" + name + "`, expected `TextMapped` or `DirectRows`");
  }
  return p;
}

Result<import::ParsedImport, import::ImportError> parse_direct_rows(const std::vector<AiPreviewRow>& rows) {
  using import::ImportError;
  if (rows.empty()) return err(ImportError::of(ImportError::Kind::EmptyFile));
  import::ParsedImport out;
  // Follows timestamps, not temperatures. Three rows with readable dates but no temperature give
  // an empty result with warnings, while three unreadable dates give the no-data error for 3 rows.
  bool any_readable = false;
  for (const auto& row : rows) {
    const auto when = import::parse_datetime_cell(row.raw_timestamp, store::DateOrder::DayFirst);
    if (!when) {
      import::add_warning(out, [&] {
        return new_import_warning(row.source_line, row.raw_timestamp, "horodatage illisible : « " + quoted_excerpt(row.raw_timestamp) + " »");
      });
      continue;
    }
    any_readable = true;
    // A row left without a temperature in the review is skipped, never stored as 0 °C.
    if (!row.temperature) {
      import::add_warning(out, [&] { return new_import_warning(row.source_line, row.raw_timestamp, "température absente"); });
      continue;
    }
    out.rows.push_back(import::ParsedMeasurement{*when, *row.temperature, row.humidity, row.source_line});
  }
  if (!any_readable) return err(ImportError::no_data_rows(rows.size()));
  return out;
}

Result<import::ImportOutcome, AppError> import_ai(store::Db& db, AiImportPayload payload) {
  import::ParsedImport parsed;
  if (const auto* mapped = std::get_if<TextMapped>(&payload.source_kind)) {
    auto r = apply_ai_mapping(payload.common.content, mapped->mapping);
    if (!r) return err(import::import_app_error(r.error()));
    parsed = std::move(*r);
    // Swapping with a temporary gives the buffer back at once; clear() would usually keep its
    // capacity through the database work.
    std::string().swap(payload.common.content);  // the rows are what the rest needs
  } else {
    auto r = parse_direct_rows(std::get<DirectRows>(payload.source_kind).rows);
    if (!r) return err(import::import_app_error(r.error()));
    parsed = std::move(*r);
  }
  // A serial made of blanks counts as none, so the serial argument is absent rather than blank.
  std::optional<std::string> serial;
  if (payload.common.logger_serial && !import::trim_ws(*payload.common.logger_serial).empty())
    serial = payload.common.logger_serial;
  return import::persist_import(db, payload.common, store::SourceType::Manual, std::move(parsed), std::move(serial),
                                std::nullopt, std::nullopt);
}

}  // namespace nvs::ai
