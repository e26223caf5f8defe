/*
 * Talks to the share server over HTTP to publish, fetch, preview and revoke shares. Each operation
 * builds a request and hands it to exchange, which makes a new client and limits the answer's
 * size. The operation then judges the status, and where it needs the body, read_share_body rejects
 * an oversized one before it is parsed or returned. Transport failures, unwelcome statuses and
 * malformed answers all end as a ShareError.
 */
#include "share/client.h"

#include <charconv>

#include "core/helpers.h"
#include "core/json_strict.h"
#include "core/utf8.h"
#include "share/json_fields.h"

namespace nvs::share {

namespace {

using Kind = ShareError::Kind;

// Seconds of a Retry-After made of digits (an optional "+"), else none.
std::optional<std::uint64_t> retry_after_seconds(const std::optional<std::string>& header) {
  // " +120 " gives 120. An HTTP date, "1.5", "-5" and "++5" give none, and the caller falls back
  // to its own delay.
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  std::string_view v = *header;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Covers a blank header and a lone "+".
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The error code catches values beyond 64 bits; the end check catches trailing text, as in "12
  // s".
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Succeeds whatever the HTTP status; only a client that cannot be made or a transport failure is
// an error here. Judging the status is left to the callers.
Result<net::Response, ShareError> exchange(const ShareServer& server, net::Request request) {
  auto client = share_http_client(server);
  if (!client) return err(std::move(client.error()));
  // One byte more than allowed, so an answer of exactly kMaxAnswerBytes is not mistaken for a
  // longer one, while a longer one is noticed by read_share_body.
  request.max_body_bytes = kMaxAnswerBytes + 1;
  auto response = (*client)->send(request);
  if (!response) return err(share_transport_error(response.error()));
  return std::move(*response);
}

std::string share_url(const ShareServer& server, const std::string& code) {
  return server.api_base + "/shares/" + code;
}

}  // namespace

Result<std::shared_ptr<net::HttpClient>, ShareError> share_http_client(const ShareServer& server) {
  net::ClientOptions options;
  options.user_agent = std::string(kAppUserAgent);
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(60);
  // Redirects stay off so that the document and the revocation token go only to the address built
  // from `server`.
  options.follow_redirects = false;
  options.secure_only = true;
  options.ca_pem = server.ca_pem;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return err(ShareError::of(Kind::Network, client.error().message));
  return std::move(*client);
}

ShareError share_transport_error(const net::TransportError& error) {
  // The short text applies only when no status had arrived; a timeout after that keeps the
  // transport's own message.
  if (error.kind == net::TransportErrorKind::Timeout && !error.status)
    return ShareError::of(Kind::Network, "délai dépassé");
  return ShareError::of(Kind::Network, error.message);
}

Result<std::string, ShareError> read_share_body(const net::Response& response) {
  if (response.truncated || response.body.size() > kMaxAnswerBytes)
    return err(ShareError::of(Kind::Unexpected, "réponse démesurée, lecture interrompue"));
  return response.body;
}

// Rounds up, so the user is not told to come back too early: 0 and 60 give 1 min, 61 gives 2 min,
// 3599 gives 60 min, 3600 gives 1 h and 3601 gives 2 h.
std::string retry_wait_text(std::uint64_t seconds) {
  if (seconds < 3600) {
    const std::uint64_t minutes = seconds == 0 ? 1 : (seconds + 59) / 60;
    return std::to_string(minutes) + " min";
  }
  // Divides before adding, so even the largest value a Retry-After can carry does not overflow.
  return std::to_string(seconds / 3600 + (seconds % 3600 != 0 ? 1 : 0)) + " h";
}

// The status alone picks the kind. The server's "error" text is used only for Rejected and
// Unexpected, and a body that is oversized, not JSON or without that string leaves "statut HTTP N"
// in place.
ShareError share_error_from_status(const net::Response& response) {
  // Without a usable header the wait is 600 s, shown as "10 min".
  const std::uint64_t wait = retry_after_seconds(response.header("Retry-After")).value_or(600);
  std::string message = "statut HTTP " + std::to_string(response.status);
  if (auto body = read_share_body(response)) {
    if (auto parsed = parse_json_strict(*body); parsed && parsed->is_object()) {
      auto it = parsed->find("error");
      if (it != parsed->end() && it->is_string()) message = it->get<std::string>();
    }
  }
  const long s = response.status;
  // The particular 4xx codes must be tested before the 400 to 499 range, which would otherwise
  // turn them into Rejected.
  if (s == 404) return ShareError::of(Kind::NotFound);
  if (s == 413) return ShareError::of(Kind::TooLarge, "plus que la limite", "8.0 Mo");
  if (s == 429) return ShareError::of(Kind::RateLimited, retry_wait_text(wait));
  if (s == 503 || s == 507) return ShareError::of(Kind::Saturated);
  if (s >= 400 && s <= 499) return ShareError::of(Kind::Rejected, std::move(message));
  // Takes what is left: other 5xx codes, but also a 200 where publish_share wants 201.
  return ShareError::of(Kind::Unexpected, std::move(message));
}

Result<UtcInstant, ShareError> share_instant_from_seconds(std::int64_t seconds) {
  auto instant = utc_from_epoch_seconds(seconds);
  if (!instant) return err(ShareError::of(Kind::Unexpected, "date invalide"));
  return *instant;
}

// Stops at the first field that is missing or of the wrong type and returns its text;
// publish_share wraps that text as Unexpected.
Result<CreatedResponse, std::string> read_created_response(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return err(std::move(parsed.error()));
  auto f = JsonFields::open(*parsed, "CreatedResponse", {}, false);
  if (!f) return err(std::move(f.error()));
  CreatedResponse r;
  NVS_TRY_ASSIGN(r.code, f->text("code"));
  NVS_TRY_ASSIGN(r.expires_at, f->i64("expires_at"));
  NVS_TRY_ASSIGN(r.revoke_token, f->text("revoke_token"));
  NVS_TRY_ASSIGN(r.point_count, f->u64("point_count"));
  NVS_TRY_ASSIGN(r.series_count, f->u64("series_count"));
  return r;
}

Result<PreviewResponse, std::string> read_preview_response(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return err(std::move(parsed.error()));
  auto f = JsonFields::open(*parsed, "PreviewResponse", {}, false);
  if (!f) return err(std::move(f.error()));
  PreviewResponse r;
  NVS_TRY_ASSIGN(r.code, f->text("code"));
  NVS_TRY_ASSIGN(r.mode, f->text("mode"));
  // Checked here so that a successful result holds one of these two modes and callers need not
  // handle a third.
  if (r.mode != "points" && r.mode != "points_series")
    return err("unknown variant `" + r.mode + "`, expected `points` or `points_series`");
  NVS_TRY_ASSIGN(r.point_count, f->u64("point_count"));
  NVS_TRY_ASSIGN(r.series_count, f->u64("series_count"));
  NVS_TRY_ASSIGN(r.expires_at, f->i64("expires_at"));
  NVS_TRY_ASSIGN(r.created_at, f->i64("created_at"));
  // The one optional field: its absence does not fail the preview.
  NVS_TRY_ASSIGN(r.source_project, f->opt_text("source_project"));
  return r;
}

Result<CreatedResponse, ShareError> publish_share(const ShareServer& server, std::uint32_t ttl_days,
                                                  const std::string& document_json) {
  net::Request request;
  request.method = "POST";
  request.url = server.api_base + "/shares?ttl_days=" + std::to_string(ttl_days);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = document_json;
  auto response = exchange(server, std::move(request));
  if (!response) return err(std::move(response.error()));
  // Anything but 201 is a failure, other 2xx codes included, because only a creation answer
  // carries the code and revocation token read below.
  if (response->status != 201) return err(share_error_from_status(*response));
  auto body = read_share_body(*response);
  if (!body) return err(std::move(body.error()));
  auto created = read_created_response(*body);
  if (!created) return err(ShareError::of(Kind::Unexpected, std::move(created.error())));
  return std::move(*created);
}

Result<std::string, ShareError> fetch_share_document(const ShareServer& server, const std::string& code) {
  net::Request request;
  request.url = share_url(server, code);
  auto response = exchange(server, std::move(request));
  if (!response) return err(std::move(response.error()));
  if (!response->success()) return err(share_error_from_status(*response));
  // Returned as received, within the size limit but not checked as JSON; that is left to the
  // caller.
  return read_share_body(*response);
}

Result<PreviewResponse, ShareError> fetch_share_preview(const ShareServer& server, const std::string& code) {
  net::Request request;
  request.url = share_url(server, code) + "/preview";
  auto response = exchange(server, std::move(request));
  if (!response) return err(std::move(response.error()));
  if (!response->success()) return err(share_error_from_status(*response));
  auto body = read_share_body(*response);
  if (!body) return err(std::move(body.error()));
  auto preview = read_preview_response(*body);
  if (!preview) return err(ShareError::of(Kind::Unexpected, std::move(preview.error())));
  return std::move(*preview);
}

// A token of 15 or 129 characters is refused before any request is made; 16 and 128 are accepted.
Result<void, ShareError> revoke_share_on_server(const ShareServer& server, const std::string& code,
                                                const std::string& revoke_token) {
  // The token goes into a header: only a visible ASCII token of a sane length is sent.
  if (revoke_token.size() < 16 || revoke_token.size() > 128 || !net::is_visible_ascii_token(revoke_token))
    return err(ShareError::of(Kind::Unexpected, "jeton de révocation mal formé"));
  net::Request request;
  request.method = "DELETE";
  request.url = share_url(server, code);
  request.headers.emplace_back("X-Revoke-Token", revoke_token);
  request.sensitive_values.push_back(revoke_token);
  auto response = exchange(server, std::move(request));
  if (!response) return err(std::move(response.error()));
  // A 404 counts as done, since the share no longer exists. Revoking can thus be repeated, for
  // instance when the first 204 was lost on the way.
  if (response->status == 204 || response->status == 404) return {};
  return err(share_error_from_status(*response));
}

}  // namespace nvs::share
