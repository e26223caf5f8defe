/*
 * Plays a cloud sync service in memory: accounts, bearer tokens, and records numbered by one
 * rising counter. A single route table feeds two carriers, an httplib server through mount and the
 * general fake server through add_to; both reduce a request to a CloudIn, run the handler under
 * the state's mutex and turn its CloudOut into an answer. Recorded requests and queued scenarios
 * exist only on the mount path. The state is held by shared pointer in the routes, so they outlive
 * the service object, and tests can read or change it while the server runs.
 */
#include "fakes/fake_cloud.h"

#include "fakes/fake_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>

namespace nvs::fakes {

using nlohmann::json;

// Everything the service remembers. The mutex must be held around any access, and issue_token
// expects its caller to hold it already.
struct FakeCloudService::State {
  mutable std::mutex mutex;
  std::set<std::string> invites{"invitation-test"};
  std::size_t page_size = 100;
  // When above 0, the change list never ends; see the changes handler.
  std::size_t endless = 0;
  std::deque<CloudScenario> scenarios;
  std::vector<CloudRequest> requests;
  std::map<std::string, CloudAccount> accounts;
  std::map<std::string, std::string> tokens;  // token -> account
  std::map<std::string, std::map<std::string, CloudRecord>> records;
  // One counter for all accounts, raised before use, so the first write gets 1. An account's own
  // numbers may have gaps where others wrote.
  std::int64_t seq = 0;
  std::uint64_t next_token = 1;

  std::string issue_token(const std::string& account) {
    // The counter makes each token unique: two logins of "a" could give jeton-1-a and jeton-2-a,
    // both valid until logged out.
    const std::string token = "jeton-" + std::to_string(next_token++) + "-" + account;
    tokens[token] = account;
    return token;
  }
  std::optional<std::string> account_of(const httplib::Request& req) const {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
    auto it = tokens.find(auth.substr(7));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

void play(const CloudScenario& s, httplib::Response& res) {
  res.status = s.status;
  if (!s.location.empty()) res.set_header("Location", s.location);
  if (!s.cut) {
    res.set_content(s.body, s.content_type);
    return;
  }
  // A cut answer announces the full length, sends half and then gives up: of 10 bytes, 5 go out at
  // offset 0 and the next call returns false. The body is shared with the provider because httplib
  // calls it after this function has returned.
  auto body = std::make_shared<std::string>(s.body);
  res.set_content_provider(body->size(), s.content_type,
                           [body](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset == 0 && body->size() > 1) return sink.write(body->data(), body->size() / 2);
                             return false;  // drops the connection before the announced length
                           });
}

// A missing member and one that isn't a string both read as empty, so the handlers need no type
// checks and don't throw on odd input.
std::string text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakeCloudService::FakeCloudService() : state_(std::make_shared<State>()) {}
FakeCloudService::~FakeCloudService() = default;

namespace {

// A request as the routes see it, whichever server carried it.
struct CloudIn {
  std::string method;
  std::string authorization;
  std::string body;
  std::string capture;  // the route's one group
  std::string since;    // the "since" parameter of the change list
};

struct CloudOut {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

CloudOut json_out(int status, const json& body) { return {status, body.dump(), "application/json"}; }

std::optional<std::string> account_of(const FakeCloudService::State& st, const std::string& auth);

}  // namespace

// The routes' answers, under the state's lock.
struct CloudRoutes {
  static CloudOut reg(FakeCloudService::State& st, const CloudIn& in) {
    // With exceptions turned off, bad JSON comes back as a discarded value and is answered with
    // 400.
    auto obj = json::parse(in.body, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) return json_out(400, {{"error", "Requête invalide."}});
    const std::string name = text_member(obj, "account");
    // The invitation is checked before the name, so a wrong code gets 403 even for a name already
    // taken. Codes are not used up: one can open many accounts.
    if (!st.invites.count(text_member(obj, "invite"))) return json_out(403, {{"error", "Code d'invitation invalide."}});
    if (st.accounts.count(name)) return json_out(409, {{"error", "Identifiant déjà utilisé."}});
    st.accounts[name] = {text_member(obj, "kdf_salt"), text_member(obj, "auth_key"), text_member(obj, "wrapped_key")};
    // The expiry is only reported to the client; no handler checks it, and a token lives until
    // logout.
    return json_out(200, {{"token", st.issue_token(name)}, {"expires_at", 4102444800}});
  }
  static CloudOut prelogin(FakeCloudService::State& st, const CloudIn& in) {
    auto it = st.accounts.find(in.capture);
    if (it == st.accounts.end()) return json_out(404, {{"error", "Compte inconnu."}});
    return json_out(200, {{"kdf_salt", it->second.kdf_salt}});
  }
  static CloudOut login(FakeCloudService::State& st, const CloudIn& in) {
    auto obj = json::parse(in.body, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) return json_out(400, {{"error", "Requête invalide."}});
    const std::string name = text_member(obj, "account");
    auto it = st.accounts.find(name);
    // An unknown account and a wrong key get the same answer.
    if (it == st.accounts.end() || it->second.auth_key != text_member(obj, "auth_key"))
      return json_out(401, {{"error", "Identifiants refusés."}});
    return json_out(200, {{"token", st.issue_token(name)},
                          {"expires_at", 4102444800},
                          {"kdf_salt", it->second.kdf_salt},
                          {"wrapped_key", it->second.wrapped_key}});
  }
  // Answers 204 whether or not the token was known, and ends that one session only.
  static CloudOut logout(FakeCloudService::State& st, const CloudIn& in) {
    if (in.authorization.rfind("Bearer ", 0) == 0) st.tokens.erase(in.authorization.substr(7));
    return {204, "", "application/json"};
  }
  // Lists the account's changes after "since", one page at a time. With a page size of 2 and
  // records at 3, 5 and 8, since=0 gives 3 and 5 with seq 5 and more=true; since=5 then gives 8
  // with more=false.
  static CloudOut changes(FakeCloudService::State& st, const CloudIn& in) {
    auto account = account_of(st, in.authorization);
    if (!account) return json_out(401, {{"error", "Session expirée."}});
    std::int64_t since = 0;
    try {
      // stoll throws on an empty or overflowing value, so a request without "since" ends in the
      // 400 too.
      since = std::stoll(in.since);
    } catch (const std::exception&) {
      return json_out(400, {{"error", "since invalide"}});
    }
    if (st.endless > 0) {
      json list = json::array();
      // Invents deletions that follow on from "since": with endless at 3 and since=10 it lists 11,
      // 12 and 13, answers seq 13 and says there is more. A client that keeps following seq never
      // reaches the end.
      for (std::size_t i = 1; i <= st.endless; ++i) {
        const std::int64_t seq = since + static_cast<std::int64_t>(i);
        list.push_back({{"key", "point:sans-fin-" + std::to_string(seq)}, {"seq", seq}, {"deleted", true}, {"size", 0}});
      }
      return json_out(200, {{"seq", since + static_cast<std::int64_t>(st.endless)}, {"more", true}, {"records", list}});
    }
    std::vector<std::pair<std::int64_t, std::string>> changed;
    for (const auto& [key, rec] : st.records[*account])
      if (rec.seq > since) changed.emplace_back(rec.seq, key);
    // The map is in key order. Sorting by number before the cut keeps the lowest ones on the page;
    // otherwise a client resuming from the highest number sent would skip records.
    std::sort(changed.begin(), changed.end());
    const bool more = changed.size() > st.page_size;
    if (more) changed.resize(st.page_size);
    json list = json::array();
    // A full page may only advance to the last number it sent. The final page goes up to the
    // global counter, past numbers used by other accounts, so the next call starts from there.
    std::int64_t reached = more ? since : std::max(since, st.seq);
    for (const auto& [seq, key] : changed) {
      const auto& rec = st.records[*account][key];
      list.push_back({{"key", key}, {"seq", seq}, {"deleted", rec.deleted}, {"size", rec.bytes.size()}});
      reached = std::max(reached, seq);
    }
    return json_out(200, {{"seq", reached}, {"more", more}, {"records", list}});
  }
  static CloudOut get_record(FakeCloudService::State& st, const CloudIn& in) {
    auto account = account_of(st, in.authorization);
    if (!account) return json_out(401, {{"error", "Session expirée."}});
    auto& recs = st.records[*account];
    auto it = recs.find(in.capture);
    // A deleted record still has an entry, but reading it looks the same as if it had never
    // existed.
    if (it == recs.end() || it->second.deleted) return json_out(404, {{"error", "Absent."}});
    return {200, it->second.bytes, "application/octet-stream"};
  }
  static CloudOut put_record(FakeCloudService::State& st, const CloudIn& in) {
    auto account = account_of(st, in.authorization);
    if (!account) return json_out(401, {{"error", "Session expirée."}});
    // Overwriting gives the record a new number and clears its deleted mark. Only the latest state
    // is kept, so a key appears once in the change list however often it was written.
    st.records[*account][in.capture] = {in.body, ++st.seq, false};
    return json_out(200, {{"seq", st.seq}});
  }
  static CloudOut delete_record(FakeCloudService::State& st, const CloudIn& in) {
    auto account = account_of(st, in.authorization);
    if (!account) return json_out(401, {{"error", "Session expirée."}});
    // The deletion stays as an empty, marked record with its own number, since the change list
    // could not report it otherwise. This holds even for a key that was never stored.
    st.records[*account][in.capture] = {std::string(), ++st.seq, true};
    return {204, "", "application/json"};
  }
};

namespace {

std::optional<std::string> account_of(const FakeCloudService::State& st, const std::string& auth) {
  if (auth.rfind("Bearer ", 0) != 0) return std::nullopt;
  auto it = st.tokens.find(auth.substr(7));
  if (it == st.tokens.end()) return std::nullopt;
  return it->second;
}

using CloudHandler = CloudOut (*)(FakeCloudService::State&, const CloudIn&);

struct CloudRouteDef {
  const char* method;
  const char* pattern;  // under <api>/cloud
  CloudHandler handler;
};

// The patterns are regular expressions with at most one group, which becomes the capture. A record
// key may contain slashes, while the prelogin account is a single path segment.
const CloudRouteDef kCloudRoutes[] = {
    {"POST", "/register", &CloudRoutes::reg},
    {"GET", "/prelogin/([^/]+)", &CloudRoutes::prelogin},
    {"POST", "/login", &CloudRoutes::login},
    {"POST", "/logout", &CloudRoutes::logout},
    {"GET", "/changes", &CloudRoutes::changes},
    {"GET", "/records/(.+)", &CloudRoutes::get_record},
    {"PUT", "/records/(.+)", &CloudRoutes::put_record},
    {"DELETE", "/records/(.+)", &CloudRoutes::delete_record},
};

// Returns the first value under that name, or an empty string: "a=1&since=12" gives "12". Nothing
// is percent-decoded, which is enough for the numbers it is used for. After the last part pos lies
// beyond the end, which stops the loop.
std::string query_param(const std::string& query, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string part = query.substr(pos, amp - pos);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = amp + 1;
  }
  return {};
}

}  // namespace

void FakeCloudService::mount(httplib::Server& server, const std::string& api_path) {
  auto state = state_;
  const std::string base = api_path + "/cloud";
  // Records the request and plays a matching scenario; true when one answered.
  auto intercept = [state, api_path](const httplib::Request& req, httplib::Response& res) {
    CloudRequest seen{req.method, req.path, "", req.get_header_value("Authorization"),
                      req.get_header_value("Content-Type"), req.body};
    auto q = req.target.find('?');
    if (q != std::string::npos) seen.query = req.target.substr(q + 1);
    std::unique_lock lock(state->mutex);
    state->requests.push_back(seen);
    // Scenarios are matched against the path without the API prefix: with /nvs/api/v1, a login is
    // seen as /cloud/login. The min keeps substr from throwing on a shorter path.
    const std::string sub = req.path.substr(std::min(api_path.size(), req.path.size()));
    for (auto it = state->scenarios.begin(); it != state->scenarios.end(); ++it) {
      if ((!it->method.empty() && it->method != req.method) || sub.rfind(it->path_prefix, 0) != 0) continue;
      // The scenario is copied before the erase destroys it. Each one answers a single request;
      // the first in the queue that fits is taken, and an empty method fits any.
      CloudScenario s = *it;
      state->scenarios.erase(it);
      lock.unlock();
      play(s, res);
      return true;
    }
    return false;
  };
  for (const auto& def : kCloudRoutes) {
    auto handler = [state, intercept, def](const httplib::Request& req, httplib::Response& res) {
      // The lock taken inside intercept is released by the time it returns, so taking it again
      // below can't block on itself.
      if (intercept(req, res)) return;
      CloudIn in{req.method, req.get_header_value("Authorization"), req.body,
                 req.matches.size() > 1 ? req.matches[1].str() : std::string(), req.get_param_value("since")};
      std::lock_guard lock(state->mutex);
      CloudOut out = def.handler(*state, in);
      res.status = out.status;
      // An empty record is still sent as a 200 with its content type; only an empty 204 goes out
      // without content.
      if (!out.body.empty() || out.status != 204) res.set_content(out.body, out.content_type);
    };
    const std::string pattern = base + def.pattern;
    const std::string method = def.method;
    if (method == "GET") server.Get(pattern, handler);
    else if (method == "POST") server.Post(pattern, handler);
    else if (method == "PUT") server.Put(pattern, handler);
    else server.Delete(pattern, handler);
  }
}

// The same handlers on the general fake server. This path neither looks at queued scenarios nor
// adds to requests().
void FakeCloudService::add_to(FakeServer& server, const std::string& api_path) {
  auto state = state_;
  std::vector<Route> routes;
  for (const auto& def : kCloudRoutes) {
    routes.push_back(Route{def.method, api_path + "/cloud" + def.pattern,
                           [state, def](const RecordedRequest& req, FakeServer&) {
                             CloudIn in{req.method, req.header("Authorization"), req.body,
                                        req.captures.empty() ? std::string() : req.captures[0],
                                        query_param(req.query, "since")};
                             std::lock_guard lock(state->mutex);
                             CloudOut out = def.handler(*state, in);
                             Scenario s;
                             s.status = out.status;
                             s.body = std::move(out.body);
                             s.content_type = out.content_type;
                             return s;
                           }});
  }
  server.add_service(kCloudService, std::move(routes));
}

void add_cloud_service(FakeServer& server) {
  // The routes hold the service's state; the service object itself may go.
  FakeCloudService service;
  service.set_invites({"invitation-test", "ESSAI-2026-NIVA"});
  service.add_to(server);
}

void FakeCloudService::set_invites(std::set<std::string> invites) {
  std::lock_guard lock(state_->mutex);
  state_->invites = std::move(invites);
}

void FakeCloudService::set_page_size(std::size_t records) {
  std::lock_guard lock(state_->mutex);
  state_->page_size = records;
}

void FakeCloudService::push_scenario(CloudScenario scenario) {
  std::lock_guard lock(state_->mutex);
  state_->scenarios.push_back(std::move(scenario));
}

std::vector<CloudRequest> FakeCloudService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::optional<CloudAccount> FakeCloudService::account(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->accounts.find(name);
  if (it == state_->accounts.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, CloudRecord> FakeCloudService::records(const std::string& account) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->records.find(account);
  return it == state_->records.end() ? std::map<std::string, CloudRecord>{} : it->second;
}

std::int64_t FakeCloudService::current_seq() const {
  std::lock_guard lock(state_->mutex);
  return state_->seq;
}

std::size_t FakeCloudService::live_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens.size();
}

// Writes like a client's PUT but without a token, creating the account's records if needed. It
// takes a new number, so a client sees it as a change made elsewhere.
void FakeCloudService::put_record(const std::string& account, const std::string& key, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->records[account][key] = {std::move(bytes), ++state_->seq, false};
}

void FakeCloudService::delete_record(const std::string& account, const std::string& key) {
  std::lock_guard lock(state_->mutex);
  state_->records[account][key] = {std::string(), ++state_->seq, true};
}

void FakeCloudService::set_endless_changes(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  state_->endless = n;
}

FakeCloudServer::FakeCloudServer() : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(std::size_t{80} << 20);
  service_.mount(*server_);
  // Binding comes before the thread starts, so the port is known and origin() is valid once the
  // constructor returns. If it fails, the exception leaves no thread behind to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake cloud: no free port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits for the accept loop, for about two seconds at most: 2000 turns of 1 ms.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloudServer::~FakeCloudServer() { stop(); }

// May be called more than once: a test can stop the server early, and the destructor then finds no
// thread to join.
void FakeCloudServer::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeCloudServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeCloudServer::api_base() const { return origin() + "/nvs/api/v1"; }

}  // namespace nvs::fakes
