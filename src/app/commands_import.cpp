/*
 * Turns page requests about measurement files into calls on the import code and maps each result
 * to a Reply. Detection, preview and analysis work on the content passed in and use no application
 * state, while the import handlers pass on the database held in ctx.state. An import goes in two
 * stages: the payload is deserialized, with a refusal naming the payload when that fails, then the
 * import runs and outcome_reply turns its result into JSON or a serialized application error.
 */
#include "app/commands_import.h"

#include "app/dropped_files.h"
#include "import/detect.h"
#include "import/elitech_import.h"
#include "import/elitech_xlsx_import.h"
#include "import/manual_entry.h"
#include "import/manual_import.h"

namespace nvs::commands {

Reply outcome_reply(Result<import::ImportOutcome, AppError> result) {
  if (!result) return Rejection{serialize_app_error(result.error())};
  return answer_json(Json(*result));
}

Reply detect_import_format(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(file_name, args.text("file_name"));
  NVS_ARG(is_zip, args.boolean("is_zip"));
  NVS_ARG(text, args.text_view("text"));
  NVS_ARG(bytes, args.opt_bytes("bytes"));
  // Bytes are optional: when absent the detector gets an empty span and has only the name, the
  // text and the zip flag to go on. The span points into the local bytes, which outlive the call.
  return answer_json(Json(import::detect_import_format(
      file_name, text, is_zip,
      bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>())));
}

Reply read_dropped_file(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(path, args.text("path"));
  // The nvs:: qualifier is needed: inside this namespace the bare name would find this handler
  // instead of the reader.
  auto bytes = nvs::read_dropped_file(path);
  if (!bytes) return map_binary_response_error(err(AppError::other(std::move(bytes.error()))));
  return map_binary_response_error(std::move(*bytes));
}

Reply preview_delimited(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(content, args.text_view("content"));
  NVS_ARG(delimiter, args.opt_text("delimiter"));
  NVS_ARG(max_rows, args.opt_count("max_rows"));
  // An absent delimiter or row limit is passed on as absent; no default is chosen here.
  return map_value_result(import::preview_delimited(content, delimiter, max_rows));
}

Reply analyze_elitech(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(content, args.text_view("content"));
  return map_value_result(import::analyze_elitech(content));
}

Reply import_elitech(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.take_record("payload", "ElitechImportPayload"));
  auto common = import::deserialize_import_common(std::move(payload));
  if (!common) return reject_with_text(args.refusal("payload", common.error()));
  return outcome_reply(import::import_elitech(ctx.state->db, std::move(*common)));
}

Reply analyze_elitech_xlsx(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(bytes, args.bytes("bytes"));
  return map_value_result(import::analyze_elitech_xlsx(bytes));
}

Reply import_elitech_xlsx(const CommandContext& ctx, const CommandArgs& args) {
  // Uses record and not take_record, because record_bytes still has to read the bytes member of
  // the same payload on the next line.
  NVS_ARG(payload, args.record("payload", "ElitechXlsxImportPayload"));
  NVS_ARG(bytes, args.record_bytes("payload", "bytes"));
  auto common = import::deserialize_import_common(std::move(payload));
  if (!common) return reject_with_text(args.refusal("payload", common.error()));
  return outcome_reply(import::import_elitech_xlsx(ctx.state->db, {std::move(bytes), std::move(*common)}));
}

Reply import_manual(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.take_record("payload", "ManualImportPayload"));
  auto read = import::deserialize_manual_import_payload(std::move(payload));
  if (!read) return reject_with_text(args.refusal("payload", read.error()));
  return outcome_reply(import::import_manual(ctx.state->db, std::move(*read)));
}

Reply import_manual_entry(const CommandContext& ctx, const CommandArgs& args) {
  NVS_ARG(payload, args.take_record("payload", "ManualEntryPayload"));
  auto read = import::deserialize_manual_entry_payload(std::move(payload));
  if (!read) return reject_with_text(args.refusal("payload", read.error()));
  return outcome_reply(import::import_manual_entry(ctx.state->db, *read));
}

}  // namespace nvs::commands
