#pragma once
// The share server client: one blocking HTTPS exchange per call (publish, download, preview,
// revoke), the cap on answers, the mapping of failure statuses and the server's two JSON answers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"
#include "net/http_client.h"
#include "share/share_error.h"

namespace nvs::share {

// 8 MiB + 256 KiB: the largest answer body read.
inline constexpr std::size_t kMaxAnswerBytes = 8'650'752;

// Where the exchanges go: the API base address ("…/nvs/api/v1") and, for tests over TLS, a CA.
struct ShareServer {
  std::string api_base;
  std::string ca_pem = {};
};

// A client for one exchange: 10 s to connect, 60 s in all, no redirects, https (or loopback) only.
Result<std::shared_ptr<net::HttpClient>, ShareError> share_http_client(const ShareServer& server);
// "délai dépassé" for a time-out before the status, else the client's description; always Network.
ShareError share_transport_error(const net::TransportError& error);
// The body, refused (Unexpected) when the answer went past the cap.
Result<std::string, ShareError> read_share_body(const net::Response& response);
// A failed answer as an error (404, 413, 429 with Retry-After, 503/507, other 4xx, the rest).
ShareError share_error_from_status(const net::Response& response);
// Unexpected "date invalide" outside the representable range.
Result<UtcInstant, ShareError> share_instant_from_seconds(std::int64_t seconds);
// "{} min" below an hour (at least 1), "{} h" from an hour on, both rounded up.
std::string retry_wait_text(std::uint64_t seconds);

struct CreatedResponse {
  std::string code;
  std::int64_t expires_at = 0;
  std::string revoke_token;
  std::uint64_t point_count = 0;
  std::uint64_t series_count = 0;
};

struct PreviewResponse {
  std::string code;
  std::string mode;  // "points" or "points_series"
  std::uint64_t point_count = 0;
  std::uint64_t series_count = 0;
  std::int64_t expires_at = 0;
  std::int64_t created_at = 0;
  std::optional<std::string> source_project;
};

// Readers of the answers: errors are the reader's messages ("missing field `code`", …).
Result<CreatedResponse, std::string> read_created_response(std::string_view body);
Result<PreviewResponse, std::string> read_preview_response(std::string_view body);

// POST /shares?ttl_days=N: 201 with a CreatedResponse.
Result<CreatedResponse, ShareError> publish_share(const ShareServer& server, std::uint32_t ttl_days,
                                                  const std::string& document_json);
// GET /shares/{code}: the raw document bytes.
Result<std::string, ShareError> fetch_share_document(const ShareServer& server, const std::string& code);
// GET /shares/{code}/preview.
Result<PreviewResponse, ShareError> fetch_share_preview(const ShareServer& server, const std::string& code);
// DELETE /shares/{code} with X-Revoke-Token: 204 or 404 count as done.
Result<void, ShareError> revoke_share_on_server(const ShareServer& server, const std::string& code,
                                                const std::string& revoke_token);

}  // namespace nvs::share
