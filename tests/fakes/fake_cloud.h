#pragma once
// A fake cloud service for tests: accounts (salt, authentication key, wrapped key, invitations),
// session tokens, sealed records by key per account and a growing change sequence answered in
// pages. It records every request and, on demand, answers a status, a body or a cut answer instead.
// `FakeCloudService::mount` registers its routes on any httplib server under /nvs/api/v1/cloud/;
// `FakeCloudServer` runs one on 127.0.0.1 at a free port.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace nvs::fakes {

class FakeServer;
inline constexpr const char* kCloudService = "cloud";

struct CloudRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // raw, without "?"
  std::string authorization;
  std::string content_type;
  std::string body;
};

// An answer given instead of the normal one to the next request that matches.
struct CloudScenario {
  std::string method;        // empty: any
  std::string path_prefix;   // under the API base, e.g. "/cloud/login"; empty: any
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  bool cut = false;          // announce the whole body, send half of it, then drop the connection
  std::string location;      // a Location header (redirect scenarios)
};

struct CloudAccount {
  std::string kdf_salt;
  std::string auth_key;
  std::string wrapped_key;
};

struct CloudRecord {
  std::string bytes;
  std::int64_t seq = 0;
  bool deleted = false;
};

class FakeCloudService {
 public:
  FakeCloudService();
  ~FakeCloudService();
  FakeCloudService(const FakeCloudService&) = delete;
  FakeCloudService& operator=(const FakeCloudService&) = delete;

  // Registers the routes; the service must outlive the server's use of them.
  void mount(httplib::Server& server, const std::string& api_path = "/nvs/api/v1");
  // Adds the same routes to the one fake server as the service "cloud" (its scenarios then come
  // from that server's queue); the routes keep the state alive.
  void add_to(FakeServer& server, const std::string& api_path = "/nvs/api/v1");

  // Invitation codes accepted by registration (default: "invitation-test").
  void set_invites(std::set<std::string> invites);
  void set_page_size(std::size_t records);
  void push_scenario(CloudScenario scenario);

  std::vector<CloudRequest> requests() const;
  std::optional<CloudAccount> account(const std::string& name) const;
  std::map<std::string, CloudRecord> records(const std::string& account) const;
  std::int64_t current_seq() const;
  std::size_t live_tokens() const;
  // Puts a record as another device would.
  void put_record(const std::string& account, const std::string& key, std::string bytes);
  // Deletes a record as another device would.
  void delete_record(const std::string& account, const std::string& key);
  // With n > 0, every change page lists n new deletions of "point:sans-fin-<seq>" and announces
  // more, its seq growing without end; 0 gives back the real list.
  void set_endless_changes(std::size_t n);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A fresh cloud service on the one fake server (add_all_services uses it); it also accepts the
// invitation "ESSAI-2026-NIVA".
void add_cloud_service(FakeServer& server);

class FakeCloudServer {
 public:
  FakeCloudServer();  // listening on 127.0.0.1 at a free port
  ~FakeCloudServer();
  FakeCloudServer(const FakeCloudServer&) = delete;
  FakeCloudServer& operator=(const FakeCloudServer&) = delete;

  std::string origin() const;    // "http://127.0.0.1:<port>"
  std::string api_base() const;  // origin + "/nvs/api/v1"
  FakeCloudService& cloud() { return service_; }
  void stop();

 private:
  FakeCloudService service_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace nvs::fakes
