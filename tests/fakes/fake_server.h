#pragma once
// The one fake server of the outside services, on a loopback port: each service adds its own route
// table; every request is recorded; a test queues scenarios (status, body, headers, delay, cut
// answer) that a service serves, in order, instead of its routes' own answers. Runs inside a test
// or as the program nvs_fake_server, driven then through its /__fake/ control routes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace nvs::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string service;  // the service whose route matched; empty when none did
  std::string method;
  std::string path;
  std::string query;  // raw, without "?"
  HeaderList headers;
  std::string body;
  std::vector<std::string> captures;  // the route pattern's groups

  // First header of that name (compared without case), empty when absent.
  std::string header(std::string_view name) const;
};

struct Scenario {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  std::chrono::milliseconds delay{0};  // before answering
  // Announces the whole body, sends only this many bytes, then closes the connection.
  std::optional<std::size_t> cut_after;
  // This many spaces follow the body, made as they are sent: a huge answer without holding it.
  std::uint64_t padding = 0;
};

class FakeServer;

// A route answers from the request and the server (which holds the services' shared state).
using RouteHandler = std::function<Scenario(const RecordedRequest&, FakeServer&)>;

struct Route {
  std::string method;        // "GET", "POST", …
  std::string path_pattern;  // ECMAScript regular expression matched against the whole path
  RouteHandler handler;
};

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Adds one service's routes (before start). Its name tags its requests and names its scenarios.
  void add_service(const std::string& service, std::vector<Route> routes);

  // Serves HTTPS with this certificate and key (before start); base_url() then says https.
  void use_tls(X509* cert, EVP_PKEY* key);

  // Listens on 127.0.0.1 (port 0: chosen by the system) and serves on background threads.
  bool start(int port = 0);
  void stop();
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" (https with TLS)

  // Queued scenarios are served in order, each once, by the named service's routes.
  void queue(const std::string& service, Scenario scenario);
  std::vector<RecordedRequest> requests(const std::string& service = {}) const;
  void clear();

  // Enables the /__fake/ control routes (the standalone program): POST /__fake/queue/{service}
  // with a scenario as JSON {status, body, content_type, headers, delay_ms, cut_after, padding}, GET
  // /__fake/requests[?service=…] answering the records as JSON, POST /__fake/clear.
  void enable_control_routes();

  // Serialised access to state kept by the routes of a service (records, shares, …).
  std::mutex& state_mutex() { return state_mutex_; }

  static Json to_json(const RecordedRequest& r);
  static std::optional<Scenario> scenario_from_json(const Json& j);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::mutex state_mutex_;
};

// Adds every service the fakes know (the standalone program serves them all).
void add_all_services(FakeServer& server);

}  // namespace nvs::fakes
