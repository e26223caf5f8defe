#pragma once
// Folder net/: the HTTP client of every outside service. Uses core/.
// Blocking HTTP client on libcurl, shared by the subsystems that talk to a server.
// TLS peers are always verified. Connections are kept in a small pool of handles and reused
// by later and parallel requests; DNS answers and TLS sessions are shared between handles.

#include <chrono>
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

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // added to the client's user agent
  std::string body;             // sent when not empty, or always for POST/PUT/PATCH
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // in arrival order, of the last answer after redirects
  std::string body;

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
};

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
