#pragma once
// Creating a share: the document built from the store (points, and series over a period), its
// limits, its publication and the issued_shares row; the server's share is withdrawn again when
// the row cannot be written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/protector.h"
#include "share/client.h"
#include "share/document.h"
#include "store/db.h"

namespace nvs::share {

inline constexpr std::size_t kMaxSeriesJsonBytes = 8'388'608;
inline constexpr std::size_t kMaxPointsJsonBytes = 262'144;

struct ShareRequest {
  std::string project_id;
  std::vector<std::string> point_ids;
  bool include_series = false;
  std::optional<std::uint32_t> ttl_days;
  std::optional<std::uint32_t> period_days;
};

// Keys not listed are ignored; errors are the reader's messages.
Result<ShareRequest, std::string> share_request_from_json(const Json& value);

// The document ready to publish: validated, written, within its size limit.
struct BuiltShare {
  ShareDocument document;
  std::string json;
  std::uint64_t measurement_count = 0;
};

struct CreatedShare {
  std::string code;
  std::string display_code;
  UtcInstant expires_at;
  std::string mode;
  std::uint64_t point_count = 0;
  std::uint64_t series_count = 0;
  std::uint64_t measurement_count = 0;
};
Json to_json(const CreatedShare& share);

// 450000 -> "450 000" with U+202F between groups.
std::string format_thousands(std::uint64_t value);
// "257 Ko" below 1 MiB (rounded up), "8.6 Mo" from 1 MiB on.
std::string format_share_size(std::uint64_t bytes);
// 1 to 90 days, 90 when absent.
std::uint32_t share_validity_days(std::optional<std::uint32_t> ttl_days);

// Everything before the network: the request's points in the project's order, their series over
// the period, the limits and the JSON text. `now` is Unix seconds.
Result<BuiltShare, AppError> build_share(store::Db& db, const ShareRequest& request, std::int64_t now);

// Publishes, checks the answer and records the share under the normalised code.
Result<CreatedShare, AppError> upload_share(store::Db& db, const platform::SecretProtector& protector,
                                            const ShareServer& server, const BuiltShare& built,
                                            std::optional<std::uint32_t> ttl_days, const std::string& project_id);

}  // namespace nvs::share
