#include "fakes/fake_cloud.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>

namespace nvs::fakes {

using nlohmann::json;

struct FakeCloudService::State {
  mutable std::mutex mutex;
  std::set<std::string> invites{"invitation-test"};
  std::size_t page_size = 100;
  std::deque<CloudScenario> scenarios;
  std::vector<CloudRequest> requests;
  std::map<std::string, CloudAccount> accounts;
  std::map<std::string, std::string> tokens;  // token -> account
  std::map<std::string, std::map<std::string, CloudRecord>> records;
  std::int64_t seq = 0;
  std::uint64_t next_token = 1;

  std::string issue_token(const std::string& account) {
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

void json_reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void play(const CloudScenario& s, httplib::Response& res) {
  res.status = s.status;
  if (!s.location.empty()) res.set_header("Location", s.location);
  if (!s.cut) {
    res.set_content(s.body, s.content_type);
    return;
  }
  auto body = std::make_shared<std::string>(s.body);
  res.set_content_provider(body->size(), s.content_type,
                           [body](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset == 0 && body->size() > 1) return sink.write(body->data(), body->size() / 2);
                             return false;  // drops the connection before the announced length
                           });
}

std::optional<json> body_object(const httplib::Request& req) {
  auto v = json::parse(req.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

std::string text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakeCloudService::FakeCloudService() : state_(std::make_shared<State>()) {}
FakeCloudService::~FakeCloudService() = default;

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
    const std::string sub = req.path.substr(std::min(api_path.size(), req.path.size()));
    for (auto it = state->scenarios.begin(); it != state->scenarios.end(); ++it) {
      if ((!it->method.empty() && it->method != req.method) || sub.rfind(it->path_prefix, 0) != 0) continue;
      CloudScenario s = *it;
      state->scenarios.erase(it);
      lock.unlock();
      play(s, res);
      return true;
    }
    return false;
  };

  server.Post(base + "/register", [state, intercept](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    auto obj = body_object(req);
    std::lock_guard lock(state->mutex);
    if (!obj) return json_reply(res, 400, {{"error", "Requête invalide."}});
    const std::string name = text_member(*obj, "account");
    if (!state->invites.count(text_member(*obj, "invite")))
      return json_reply(res, 403, {{"error", "Code d'invitation invalide."}});
    if (state->accounts.count(name)) return json_reply(res, 409, {{"error", "Identifiant déjà utilisé."}});
    state->accounts[name] = {text_member(*obj, "kdf_salt"), text_member(*obj, "auth_key"),
                             text_member(*obj, "wrapped_key")};
    json_reply(res, 200, {{"token", state->issue_token(name)}, {"expires_at", 4102444800}});
  });
  server.Get(base + R"(/prelogin/([^/]+))", [state, intercept](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    std::lock_guard lock(state->mutex);
    auto it = state->accounts.find(req.matches[1]);
    if (it == state->accounts.end()) return json_reply(res, 404, {{"error", "Compte inconnu."}});
    json_reply(res, 200, {{"kdf_salt", it->second.kdf_salt}});
  });
  server.Post(base + "/login", [state, intercept](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    auto obj = body_object(req);
    std::lock_guard lock(state->mutex);
    if (!obj) return json_reply(res, 400, {{"error", "Requête invalide."}});
    const std::string name = text_member(*obj, "account");
    auto it = state->accounts.find(name);
    if (it == state->accounts.end() || it->second.auth_key != text_member(*obj, "auth_key"))
      return json_reply(res, 401, {{"error", "Identifiants refusés."}});
    json_reply(res, 200,
               {{"token", state->issue_token(name)},
                {"expires_at", 4102444800},
                {"kdf_salt", it->second.kdf_salt},
                {"wrapped_key", it->second.wrapped_key}});
  });
  server.Post(base + "/logout", [state, intercept](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    std::lock_guard lock(state->mutex);
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) state->tokens.erase(auth.substr(7));
    res.status = 204;
  });
  server.Get(base + "/changes", [state, intercept](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    std::lock_guard lock(state->mutex);
    auto account = state->account_of(req);
    if (!account) return json_reply(res, 401, {{"error", "Session expirée."}});
    std::int64_t since = 0;
    try {
      since = std::stoll(req.get_param_value("since"));
    } catch (const std::exception&) {
      return json_reply(res, 400, {{"error", "since invalide"}});
    }
    std::vector<std::pair<std::int64_t, std::string>> changed;
    for (const auto& [key, rec] : state->records[*account])
      if (rec.seq > since) changed.emplace_back(rec.seq, key);
    std::sort(changed.begin(), changed.end());
    const bool more = changed.size() > state->page_size;
    if (more) changed.resize(state->page_size);
    json list = json::array();
    std::int64_t reached = more ? since : std::max(since, state->seq);
    for (const auto& [seq, key] : changed) {
      const auto& rec = state->records[*account][key];
      list.push_back({{"key", key}, {"seq", seq}, {"deleted", rec.deleted}, {"size", rec.bytes.size()}});
      reached = std::max(reached, seq);
    }
    json_reply(res, 200, {{"seq", reached}, {"more", more}, {"records", list}});
  });
  auto record_route = base + R"(/records/(.+))";
  server.Get(record_route, [state, intercept](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    std::lock_guard lock(state->mutex);
    auto account = state->account_of(req);
    if (!account) return json_reply(res, 401, {{"error", "Session expirée."}});
    auto& recs = state->records[*account];
    auto it = recs.find(req.matches[1]);
    if (it == recs.end() || it->second.deleted) return json_reply(res, 404, {{"error", "Absent."}});
    res.status = 200;
    res.set_content(it->second.bytes, "application/octet-stream");
  });
  server.Put(record_route, [state, intercept](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    std::lock_guard lock(state->mutex);
    auto account = state->account_of(req);
    if (!account) return json_reply(res, 401, {{"error", "Session expirée."}});
    state->records[*account][req.matches[1]] = {req.body, ++state->seq, false};
    json_reply(res, 200, {{"seq", state->seq}});
  });
  server.Delete(record_route, [state, intercept](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    std::lock_guard lock(state->mutex);
    auto account = state->account_of(req);
    if (!account) return json_reply(res, 401, {{"error", "Session expirée."}});
    auto& rec = state->records[*account][req.matches[1]];
    rec = {std::string(), ++state->seq, true};
    res.status = 204;
  });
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

void FakeCloudService::put_record(const std::string& account, const std::string& key, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->records[account][key] = {std::move(bytes), ++state_->seq, false};
}

FakeCloudServer::FakeCloudServer() : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(std::size_t{80} << 20);
  service_.mount(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake cloud: no free port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloudServer::~FakeCloudServer() { stop(); }

void FakeCloudServer::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeCloudServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeCloudServer::api_base() const { return origin() + "/nvs/api/v1"; }

}  // namespace nvs::fakes
