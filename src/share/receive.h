#pragma once
// Receiving a share: its preview, its download, and its import into a new or an existing project
// under fresh identifiers. Everything is checked before the first write, and the import is written
// in one transaction: a failed or cut import leaves nothing of its own behind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "share/client.h"
#include "share/document.h"
#include "store/db.h"

namespace nvs::share {

struct SharePreview {
  std::string code;
  std::string display_code;
  std::string mode;
  std::uint64_t point_count = 0;
  std::uint64_t series_count = 0;
  std::optional<std::string> source_project;
  UtcInstant created_at;
  UtcInstant expires_at;
};
Json to_json(const SharePreview& preview);

// {"kind":"new_project"} or {"kind":"existing","project_id":…}; errors are the reader's messages.
struct ImportTarget {
  bool new_project = true;
  std::string project_id;
};
Result<ImportTarget, std::string> import_target_from_json(const Json& value);

struct ShareImportResult {
  std::string project_id;
  std::string project_name;
  std::uint64_t points_created = 0;
  std::uint64_t series_created = 0;
  std::uint64_t measurements_written = 0;
};
Json to_json(const ShareImportResult& result);

Result<SharePreview, ShareError> preview_share(const ShareServer& server, std::string_view typed_code);
// The downloaded document, read and validated.
Result<ShareDocument, ShareError> download_share(const ShareServer& server, std::string_view typed_code);

// "Partage M7Q-2WD — {source}" cut to 120 characters; without a source, "Partage M7Q-2WD".
std::string share_project_name(const std::string& code, const std::optional<std::string>& source_project);

struct ImportCounts {
  std::uint64_t points = 0;
  std::uint64_t series = 0;
  std::uint64_t measurements = 0;
};
// Checks every point and series first, then writes them all in one transaction.
Result<ImportCounts, AppError> write_share_into_project(store::Db& db, const std::string& code,
                                                        const ShareDocument& document,
                                                        const std::string& project_id);

// Writes a downloaded document into the target: the new project with it, in the same transaction.
Result<ShareImportResult, AppError> import_share_document(store::Db& db, const std::string& code,
                                                          const ShareDocument& document,
                                                          const ImportTarget& target);

}  // namespace nvs::share
