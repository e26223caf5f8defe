#pragma once
// Infoclimat files dropped by the user: the JSON answer of the service or its semicolon CSV export
// (with "#key: value" metadata lines), read into one answer; its preview and its import into a point.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "import/types.h"
#include "network/infoclimat_reader.h"
#include "store/db.h"

namespace nvs::network {

// Trailing CR/LF removed, split at every ";", each field trimmed; "" gives one empty field.
std::vector<std::string_view> split_semicolon_fields(std::string_view line);

// JSON (first character "{") or CSV export, recognised from the content.
Result<InfoclimatAnswer, InfoclimatError> parse_infoclimat_csv(std::string_view text,
                                                               std::optional<std::string_view> station);

// The preview answer.
Result<Json, AppError> analyze_infoclimat_file(std::string_view content, std::optional<std::string_view> station);

struct InfoclimatImportPayload {
  std::string point_id;
  std::string content;
  std::optional<std::string> file_name;
  std::string role;
  std::optional<std::string> station_id;
  std::optional<std::string> label;
  bool append_to_existing = false;
  bool force_duplicate = false;
};

// The payload's text is dropped once read.
Result<import::ImportOutcome, AppError> import_infoclimat_file(store::Db& db, InfoclimatImportPayload payload);

}  // namespace nvs::network
