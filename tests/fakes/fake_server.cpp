/*
 * Answers HTTP requests on loopback from route tables and queued scenarios. start() installs a
 * single dispatch lambda for five HTTP verbs: it copies the request into a RecordedRequest,
 * handles control paths itself, and otherwise looks for the first matching route, records the
 * request and sends either the service's oldest queued scenario or the route handler's result
 * through send_scenario(). Test threads and server threads share the records and scenarios under
 * Impl::mutex. The route table, the control flag and the TLS choice are read without a lock, so
 * they must be settled before start().
 */
#include "fakes/fake_server.h"

#include <httplib.h>

#include <regex>
#include <thread>

#include "core/json_strict.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_catalogue.h"
#include "fakes/fake_groq.h"
#include "fakes/fake_infoclimat.h"
#include "fakes/fake_romma.h"
#include "fakes/fake_share.h"
#include "fakes/fake_update.h"

namespace nvs::fakes {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative values, which bytes
    // above 0x7F become where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A Route with its pattern compiled once at registration, so that dispatch does not rebuild the
// regex for each request.
struct CompiledRoute {
  std::string service;
  std::string method;
  std::regex pattern;
  RouteHandler handler;
};

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

struct FakeServer::Impl {
  std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
  bool tls = false;
  std::thread thread;
  int port = 0;
  bool control = false;
  std::vector<CompiledRoute> routes;
  // Guards records and scenarios, not routes. Dispatch releases it before running a handler, so a
  // handler may call queue() or requests() without deadlock.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> records;
  std::map<std::string, std::deque<Scenario>> scenarios;
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {}

// Joins the listening thread before impl_ goes away; destroying a joinable std::thread would
// terminate the program.
FakeServer::~FakeServer() { stop(); }

void FakeServer::add_service(const std::string& service, std::vector<Route> routes) {
  for (Route& r : routes) {
    // Registration order is matching priority. An invalid pattern throws std::regex_error here
    // rather than at the first request.
    impl_->routes.push_back(
        CompiledRoute{service, r.method, std::regex(r.path_pattern), std::move(r.handler)});
  }
}

void FakeServer::queue(const std::string& service, Scenario scenario) {
  std::lock_guard lock(impl_->mutex);
  impl_->scenarios[service].push_back(std::move(scenario));
}

std::vector<RecordedRequest> FakeServer::requests(const std::string& service) const {
  std::lock_guard lock(impl_->mutex);
  // An empty name also returns the requests that matched no route, whose service field is empty.
  if (service.empty()) return impl_->records;
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records) {
    if (r.service == service) out.push_back(r);
  }
  return out;
}

// Drops records and queued scenarios together. Routes stay, and so does the state that services
// keep for themselves, such as published shares.
void FakeServer::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
  impl_->scenarios.clear();
}

void FakeServer::enable_control_routes() { impl_->control = true; }

int FakeServer::port() const { return impl_->port; }

std::string FakeServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeServer::use_tls(X509* cert, EVP_PKEY* key) {
  // Replaces the whole server object. Handlers are registered on it in start(), so a later call
  // would lose them.
  impl_->server = std::make_unique<httplib::SSLServer>(cert, key);
  impl_->tls = true;
}

Json FakeServer::to_json(const RecordedRequest& r) {
  Json headers = Json::array();
  // Each header becomes a two-element array, which keeps repeated names that an object's unique
  // keys would merge.
  for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
  return Json{{"service", r.service}, {"method", r.method}, {"path", r.path},
              {"query", r.query},     {"headers", headers}, {"body", r.body}};
}

// Missing keys take defaults, so {} gives an empty 200 answer, while a value of the wrong type
// throws inside the try and yields nullopt. A null cut_after counts as absent.
std::optional<Scenario> FakeServer::scenario_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Scenario s;
  try {
    s.status = j.value("status", 200);
    s.body = j.value("body", std::string());
    s.content_type = j.value("content_type", std::string("application/json"));
    if (j.contains("headers")) {
      for (const auto& [k, v] : j.at("headers").items()) s.headers.emplace_back(k, v.get<std::string>());
    }
    s.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    if (j.contains("cut_after") && !j.at("cut_after").is_null())
      s.cut_after = j.at("cut_after").get<std::size_t>();
    s.padding = j.value("padding", std::uint64_t{0});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return s;
}

namespace {

void send_scenario(const Scenario& s, httplib::Response& res) {
  if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
  res.status = s.status;
  for (const auto& [k, v] : s.headers) res.set_header(k, v);
  // A cut takes precedence over padding. A cut at or past the end of the body is ignored: with 10
  // bytes and cut_after 10, the answer goes out whole.
  if (s.cut_after && *s.cut_after < s.body.size()) {
    // The provider runs after this function has returned, so it shares ownership of a copy instead
    // of referring to the scenario.
    auto body = std::make_shared<std::string>(s.body);
    const std::size_t cut = *s.cut_after;
    res.set_content_provider(body->size(), s.content_type,
                             [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               // With a 100-byte body and a cut at 30, the first call writes bytes
                               // 0 to 29 and the next, at offset 30, ends here.
                               if (offset >= cut)
                                 return false;  // closes the connection short of the announced length
                               sink.write(body->data() + offset, cut - offset);
                               return true;
                             });
    return;
  }
  if (s.padding > 0) {
    auto body = std::make_shared<std::string>(s.body);
    auto spaces = std::make_shared<std::string>(1 << 16, ' ');
    // A 10-byte body with padding 100000 announces 100010 bytes: first the body, then 65536
    // spaces, then 34464. The min() keeps the last write within the announced length.
    res.set_content_provider(body->size() + s.padding, s.content_type,
                             [body, spaces](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset < body->size())
                                 return sink.write(body->data() + offset, body->size() - offset);
                               return sink.write(spaces->data(), std::min(length, spaces->size()));
                             });
    return;
  }
  res.set_content(s.body, s.content_type);
}

}  // namespace

// Returns true once the server is running, so the caller can connect at once. A failed bind
// returns false before any thread is started.
bool FakeServer::start(int port) {
  Impl& im = *impl_;
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Impl& i = *impl_;
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // Taken from the raw target, so the query keeps its percent-encoding.
    if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // The HTTP library adds these entries to describe the connection; the client did not send
      // them.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;

    // Control requests return before the recording step, so they do not show up in requests().
    if (i.control && rec.path.starts_with("/__fake/")) {
      if (req.method == "POST" && rec.path.starts_with("/__fake/queue/")) {
        auto parsed = parse_json_strict(req.body);
        auto s = parsed ? scenario_from_json(*parsed) : std::nullopt;
        if (!s) {
          res.status = 400;
          res.set_content("scénario illisible", "text/plain");
          return;
        }
        queue(rec.path.substr(std::string("/__fake/queue/").size()), std::move(*s));
        res.set_content("{}", "application/json");
      } else if (req.method == "GET" && rec.path == "/__fake/requests") {
        Json out = Json::array();
        for (const auto& r : requests(req.get_param_value("service"))) out.push_back(to_json(r));
        res.set_content(write_json_exact(out), "application/json");
      } else if (req.method == "POST" && rec.path == "/__fake/clear") {
        clear();
        res.set_content("{}", "application/json");
      } else {
        res.status = 404;
      }
      return;
    }

    const CompiledRoute* route = nullptr;
    // The matches hold iterators into rec.path, which must stay unchanged until the captures are
    // copied.
    std::smatch m;
    for (const auto& r : i.routes) {
      if (r.method == req.method && std::regex_match(rec.path, m, r.pattern)) {
        route = &r;
        break;
      }
    }
    if (route) {
      rec.service = route->service;
      for (std::size_t g = 1; g < m.size(); ++g) rec.captures.push_back(m[g].str());
    }
    std::optional<Scenario> queued;
    {
      // Recording and taking the scenario share one lock, so concurrent requests receive scenarios
      // in the order in which they are recorded.
      std::lock_guard lock(i.mutex);
      i.records.push_back(rec);
      if (route) {
        auto& q = i.scenarios[route->service];
        if (!q.empty()) {
          queued = std::move(q.front());
          q.pop_front();
        }
      }
    }
    if (!route) {
      res.status = 404;
      res.set_content("{\"error\":\"route inconnue du faux serveur\"}", "application/json");
      return;
    }
    // A queued scenario replaces the handler call entirely, so the handler's side effects, such as
    // storing a share, do not happen.
    send_scenario(queued ? *queued : route->handler(rec, *this), res);
  };
  for (const char* pattern : {".*"}) {
    im.server->Get(pattern, dispatch);
    im.server->Post(pattern, dispatch);
    im.server->Put(pattern, dispatch);
    im.server->Delete(pattern, dispatch);
    im.server->Patch(pattern, dispatch);
  }
  im.server->set_keep_alive_timeout(1);  // stop() waits for open connections at most this long
  im.server->set_tcp_nodelay(true);
  if (port == 0) {
    im.port = im.server->bind_to_any_port("127.0.0.1");
  } else {
    im.port = im.server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (im.port <= 0) return false;
  im.thread = std::thread([&im] { im.server->listen_after_bind(); });
  while (!im.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// May be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable. Records remain readable afterwards.
void FakeServer::stop() {
  if (!impl_) return;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void add_all_services(FakeServer& server) {
  add_groq_service(server);
  add_romma_service(server);
  add_share_service(server);
  add_infoclimat_service(server);
  add_cloud_service(server);
  add_catalogue_service(server);
  add_update_service(server);
}

}  // namespace nvs::fakes
