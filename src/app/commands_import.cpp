#include "app/commands_import.h"

#include "app/dropped_files.h"
#include "app/import_format.h"

namespace nvs::commands {

Reply detect_import_format(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(file_name, args.text("file_name"));
  NVS_ARG(is_zip, args.boolean("is_zip"));
  NVS_ARG(text, args.text("text"));
  return answer_json(to_json(nvs::detect_import_format(file_name, is_zip, text)));
}

Reply read_dropped_file(const CommandContext&, const CommandArgs& args) {
  NVS_ARG(path, args.text("path"));
  auto bytes = nvs::read_dropped_file(path);
  if (!bytes) return map_binary_response_error(err(AppError::other(std::move(bytes.error()))));
  return map_binary_response_error(std::move(*bytes));
}

}  // namespace nvs::commands
