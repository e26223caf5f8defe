#pragma once
// Folder net/: the HTTP client of every outside service. Uses core/.
// Blocking HTTP client on libcurl, shared by the subsystems that talk to a server.
// TLS peers are always verified. Connections are kept in a small pool of handles and reused
// by later and parallel requests; DNS answers and TLS sessions are shared between handles.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace nvs::net {

enum class TransportErrorKind {
  Setup,              // the client or the request could not be prepared
  InvalidUrl,         // malformed address or unsupported scheme
  NameResolution,     // host name not found
  ConnectionRefused,  // nothing listens at the address
  Connect,            // any other failure to connect
  Tls,                // TLS handshake or peer verification failed
  Timeout,            // connect or total time-out reached
  Interrupted,        // sending or receiving broke off
  TooManyRedirects,
  Refused,  // the address was refused before any connection (scheme not allowed)
  Aborted,  // the body receiver asked to stop
  Other,
};

std::string_view transport_error_kind_name(TransportErrorKind kind);

// A failure to exchange with the server. `message` never holds the request's address.
struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Other;
  std::string message;
  // Set when the status line had arrived before the failure (the body was being read).
  std::optional<long> status;
};

using Header = std::pair<std::string, std::string>;

// Receives the body as it arrives (chunks of at most 8,192 bytes); false stops the exchange.
using BodySink = std::function<bool(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // added to the client's user agent
  std::string body;             // sent when not empty, or always for POST/PUT/PATCH
  // Headers whose value is a secret (Authorization, …): left out of any debug output and error text.
  std::vector<std::string> sensitive_values;
  // At most this many body bytes are read; the rest is not read and `Response::truncated` is set.
  // 0: no cap.
  std::size_t max_body_bytes = 0;
  // When set, the body goes to the sink instead of `Response::body`.
  BodySink body_sink;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // in arrival order, of the last answer after redirects
  std::string body;
  bool truncated = false;  // the body was cut at the request's cap (not a read error)

  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{0};  // 0: bounded by the total time-out only
  std::chrono::milliseconds total_timeout{0};    // 0: none
  bool follow_redirects = true;                  // at most 10, http and https only
  std::size_t max_idle_handles = 8;              // idle connections kept for reuse
  // https only, plain http to a loopback host only (127.0.0.0/8, ::1, localhost); any other
  // address is refused (kind Refused) before a connection is attempted.
  bool secure_only = false;
  // PEM certificates trusted instead of the system store (tests with their own CA).
  std::string ca_pem = {};
};

// True for https addresses, and for http addresses whose host is loopback; never for an address
// with user information ("https://user@host").
bool url_is_secure_or_loopback(std::string_view url);

// The base address of an outside service: the environment variable's value when it is set and
// acceptable (url_is_secure_or_loopback), else `fallback`; a refused value is reported on stderr.
std::string service_base_url(std::string_view fallback, const char* env_var);

// The refusal of an answer cut at the request's cap: "réponse trop volumineuse, limite 64 Kio".
std::string too_large_answer_text(std::size_t cap);

// The standard reason phrase of a status ("Service Unavailable"), or "<unknown status code>".
std::string_view reason_phrase(long status);
// "503 Service Unavailable".
std::string status_with_reason(long status);

// True when every byte is a visible ASCII character, a space or a tab (a readable header value).
bool is_visible_ascii_header_value(std::string_view value);
// True when non-empty and every byte is visible ASCII (0x21–0x7E): bearer tokens and keys.
bool is_visible_ascii_token(std::string_view value);

class HttpClient {
 public:
  // Fails when the user agent is not a valid header value or libcurl cannot start.
  static Result<std::shared_ptr<HttpClient>, TransportError> create(ClientOptions options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Thread-safe; blocks until the whole answer is read or the exchange fails.
  Result<Response, TransportError> send(const Request& request) const;
  Result<Response, TransportError> get(const std::string& url) const;

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nvs::net
