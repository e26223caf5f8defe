#include "shell/loopback_host.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "core/json_events.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/joined_text.h"
#include "shell/main_thread.h"
#include "shell/second_launch.h"
#include "shell/single_instance.h"

namespace nvs::shell {

namespace {

struct Subscriber {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
};

constexpr std::size_t kMaxQueuedEvents = 10000;

// Connection limits. A connection waits at most kIdleWait for a request to begin, and its request
// line and headers must then arrive within kHeaderDeadline, so that a client that never finishes
// its headers (and has therefore shown no token) holds nothing for long. Each connection has its own
// thread, up to kMaxConnections at once.
constexpr auto kIdleWait = std::chrono::seconds(5);
constexpr auto kHeaderDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxConnections = 512;
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr int kReadWriteTimeoutMs = 5000;
// The largest answer to a dialog the page posts; the other routes take no body at all.
constexpr std::size_t kMaxDialogAnswer = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Set by a handler on the connection's own thread: the connection ends after this answer.
thread_local bool t_close_after_answer = false;

void answer_and_close(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(text, "text/plain; charset=utf-8");
  t_close_after_answer = true;
}

// The answer's body, moved in rather than copied.
void set_body(httplib::Response& res, std::string body, const char* type) {
  res.body = std::move(body);
  res.set_header("Content-Type", type);
}

// A command's answer as the page's bridge reads it: JSON, bytes, or an error text with 422.
void answer_with(httplib::Response& res, InvokeReply reply) {
  switch (reply.kind) {
    case InvokeReply::Kind::Json:
      set_body(res, std::move(reply.body), "application/json");
      break;
    case InvokeReply::Kind::Bytes:
      set_body(res, std::move(reply.body), "application/octet-stream");
      break;
    case InvokeReply::Kind::Error:
      res.status = 422;
      set_body(res, std::move(reply.body), "text/plain; charset=utf-8");
      break;
  }
}

// Whether a request announces a body (a length above zero, or chunks).
bool carries_body(const httplib::Request& req) {
  const std::string length = req.get_header_value("Content-Length");
  return (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
}

// Reads a request's body into one text of at most `limit` bytes: reserved at the announced length
// when there is one, otherwise grown by a quarter at a time so that little of it stays unused.
// Answers 413 when the body is larger, 400 when it is cut short.
int read_body(const httplib::Request& req, const httplib::ContentReader& content, std::size_t limit,
              std::string& out) {
  const std::string length = req.get_header_value("Content-Length");
  const std::size_t declared = static_cast<std::size_t>(std::strtoull(length.c_str(), nullptr, 10));
  if (declared > limit) return 413;
  out.reserve(declared);
  bool too_large = false;
  const bool read = content([&](const char* data, std::size_t size) {
    if (out.size() + size > limit) {
      too_large = true;
      return false;
    }
    if (out.size() + size > out.capacity()) out.reserve(std::min(limit, out.size() + size + out.size() / 4 + 65536));
    out.append(data, size);
    return true;
  });
  if (too_large) return 413;
  return read ? 200 : 400;
}

int ms_until(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 200));
}

// A connection's socket as httplib's stream, serving first the bytes already read while waiting
// for the headers.
class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(int sock) : sock_(sock) {}

  // Reads until the buffered bytes hold a complete request head. False on a closed connection, a
  // head larger than the limit, a stop, or a deadline passed.
  bool wait_for_head(const std::atomic<bool>& running_flag, const httplib::Server& server) {
    const auto idle_end = Clock::now() + kIdleWait;
    Clock::time_point head_end{};
    bool started = pos_ < buffer_.size();
    if (started) head_end = Clock::now() + kHeaderDeadline;
    for (;;) {
      if (has_head()) return true;
      if (buffer_.size() - pos_ >= kMaxHeaderBytes) return false;
      if (!server.is_running() || !running_flag.load()) return false;
      const auto end = started ? head_end : idle_end;
      if (Clock::now() >= end) return false;
      pollfd p{sock_, POLLIN, 0};
      const int ready = ::poll(&p, 1, ms_until(end));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      if (!started) {
        started = true;
        head_end = Clock::now() + kHeaderDeadline;
      }
    }
  }

  bool is_readable() const override { return pos_ < buffer_.size() || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buffer_.size()) {
      const std::size_t n = std::min(size, buffer_.size() - pos_);
      std::memcpy(ptr, buffer_.data() + pos_, n);
      pos_ += n;
      if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (!wait(POLLIN)) return -1;
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT)) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  bool has_head() const {
    return std::string_view(buffer_).substr(pos_).find("\r\n\r\n") != std::string_view::npos ||
           std::string_view(buffer_).substr(pos_).find("\n\n") != std::string_view::npos;
  }

  bool wait(short events) const {
    pollfd p{sock_, events, 0};
    for (;;) {
      const int ready = ::poll(&p, 1, kReadWriteTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0 && (p.revents & (events | POLLHUP)) != 0;
    }
  }

  static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int sock_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// httplib's server with its own connection loop: the head of every request must arrive in time
// before httplib reads it.
class GuardedServer : public httplib::Server {
 public:
  std::atomic<bool> running{true};

  // The library listens with a backlog of 5, built into it: many page clients connecting at once
  // overflow it, and a connection dropped there is tried again only a second later. Once bound,
  // the socket listens again with the system's backlog (Linux takes it as the new one).
  bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    {
      ConnectionStream stream(sock);
      for (std::size_t n = 0; n < kKeepAliveRequests; ++n) {
        if (!stream.wait_for_head(running, *this)) break;
        bool closed = false;
        t_close_after_answer = false;
        const bool ok = process_request(stream, n + 1 == kKeepAliveRequests, closed, nullptr);
        if (!ok || closed || t_close_after_answer) break;
      }
    }
    // Unread bytes at close would reset the connection and could cut the last answer: the peer
    // is told the end, and what it still sends is read away for a short while.
    ::shutdown(sock, SHUT_WR);
    const auto end = Clock::now() + std::chrono::milliseconds(500);
    std::size_t drained = 0;
    char sink[16384];
    while (drained < (1u << 20) && Clock::now() < end) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, ms_until(end)) <= 0) break;
      const ssize_t n = ::recv(sock, sink, sizeof sink, 0);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
    ::close(sock);
    return true;
  }
};

// One thread per connection, at most kMaxConnections at once: a slow connection never delays
// another one.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return live_ < kMaxConnections; });
    ++live_;
    lock.unlock();
    try {
      std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard done(mutex_);
        --live_;
        cv_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard undo(mutex_);
      --live_;
      cv_.notify_all();
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return live_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t live_ = 0;
};

std::string cookie_value(const httplib::Request& req, const std::string& name) {
  const std::string cookies = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < cookies.size()) {
    std::size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    std::string_view part(cookies.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.substr(0, name.size() + 1) == name + "=") return std::string(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

std::string inject_bridge(std::string html) {
  static const std::string tag = "<script src=\"/__nvs/bridge.js\"></script>";
  for (std::size_t i = 0; i + 5 <= html.size(); ++i) {
    if (html[i] != '<') continue;
    std::string word = html.substr(i + 1, 4);
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word != "head") continue;
    const char next = i + 5 < html.size() ? html[i + 5] : '\0';
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') continue;
    std::size_t close = html.find('>', i);
    if (close == std::string::npos) break;
    html.insert(close + 1, tag);
    return html;
  }
  return tag + html;
}

}  // namespace

// Dialogs drawn by the open page: each one goes to the page as the event "nvs://dialog" and waits for
// its answer, posted to /__nvs/dialog. With no page listening, a question gets "no", a message is
// acknowledged and a file choice gets nothing, as when the page closes while one waits.
class PageDialogs : public Dialogs {
 public:
  // Sends an event to the open pages; false when none listens.
  using Publish = std::function<bool(const std::string& name, const std::string& payload)>;
  explicit PageDialogs(Publish publish) : publish_(std::move(publish)) {}

  void message(MessageBox box, std::function<void(bool)> done) override {
    const bool two = box.cancel_label.has_value();
    Json p = Json::object();
    p["type"] = "message";
    p["message"] = box.message;
    p["title"] = box.title;
    p["kind"] = box.kind;
    p["ok_label"] = box.ok_label;
    p["cancel_label"] = two ? Json(*box.cancel_label) : Json(nullptr);
    ask(std::move(p), [done = std::move(done), two](const Json* a) {
      if (!a) return done(!two);
      auto it = a->find("ok");
      done(it != a->end() && it->is_boolean() && it->get<bool>());
    });
  }

  void open(OpenDialog dlg, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    Json p = file_payload("open", dlg.title, dlg.default_path, dlg.filters);
    p["multiple"] = dlg.multiple;
    p["directory"] = dlg.directory;
    ask(std::move(p), [done = std::move(done)](const Json* a) {
      std::vector<std::string> paths;
      if (a) {
        auto it = a->find("paths");
        if (it != a->end() && it->is_array()) {
          for (const auto& v : *it)
            if (v.is_string() && !v.get<std::string>().empty()) paths.push_back(v.get<std::string>());
        }
      }
      if (paths.empty()) return done(std::nullopt);
      done(std::move(paths));
    });
  }

  // The box proposes a full path in the user's download folder, and a relative path typed there is
  // taken in that folder: never in the host's working folder, which the user does not see.
  void save(SaveDialog dlg, std::function<void(std::optional<std::string>)> done) override {
    std::string folder = download_folder();
    const std::string proposed = dlg.default_path.empty() ? (folder.ends_with('/') ? folder : folder + "/")
                                                          : path_in_folder(dlg.default_path, folder);
    ask(file_payload("save", dlg.title, proposed, dlg.filters),
        [done = std::move(done), folder = std::move(folder)](const Json* a) {
          if (a) {
            auto it = a->find("path");
            if (it != a->end() && it->is_string() && !it->get<std::string>().empty())
              return done(path_in_folder(it->get<std::string>(), folder));
          }
          done(std::nullopt);
        });
  }

  // The page's answer {id, ok | paths | path}; false when no dialog of that id waits.
  bool answer(const Json& body) {
    if (!body.is_object() || !body.contains("id") || !body["id"].is_number_unsigned()) return false;
    const std::uint64_t id = body["id"].get<std::uint64_t>();
    auto finish = take(id);
    if (!finish) return false;
    finish(&body);
    publish_("nvs://dialog-done", "{\"id\":" + std::to_string(id) + "}");
    return true;
  }

  // Every waiting dialog is answered as cancelled (the last page went away).
  void cancel_all() {
    std::map<std::uint64_t, std::function<void(const Json*)>> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting.swap(pending_);
    }
    for (auto& [id, finish] : waiting) finish(nullptr);
  }

 private:
  static Json file_payload(const char* type, const std::string& title, const std::string& default_path,
                           const std::vector<FileFilter>& filters) {
    Json p = Json::object();
    p["type"] = type;
    p["title"] = title;
    p["default_path"] = default_path;
    Json f = Json::array();
    for (const auto& ff : filters) f.push_back(Json{{"name", ff.name}, {"extensions", ff.extensions}});
    p["filters"] = std::move(f);
    return p;
  }

  void ask(Json payload, std::function<void(const Json*)> finish) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = next_++;
      pending_.emplace(id, std::move(finish));
    }
    payload["id"] = id;
    if (publish_("nvs://dialog", payload.dump(-1, ' ', false, Json::error_handler_t::replace))) return;
    if (auto nobody = take(id)) nobody(nullptr);
  }

  // Removes the waiting dialog `id` and answers its completion (empty when none waits).
  std::function<void(const Json*)> take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return {};
    auto finish = std::move(it->second);
    pending_.erase(it);
    return finish;
  }

  Publish publish_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::function<void(const Json*)>> pending_;
  std::uint64_t next_ = 1;
};

struct LoopbackHost::Impl {
  const GeneratedContext& ctx;
  PageDialogs in_page;
  Bridge bridge;
  PanelContent panels;
  const std::string panel_token = random_token();
  GuardedServer server;
  int port = 0;
  int sink_id = 0;
  std::mutex subs_mutex;
  std::set<std::shared_ptr<Subscriber>> subs;
  std::atomic<bool> stopping{false};

  Impl(const GeneratedContext& c, Invoker invoker, Dialogs* dialogs, PanelContent panel_content)
      : ctx(c),
        in_page([this](const std::string& n, const std::string& p) { return publish(n, p); }),
        bridge(c, std::move(invoker), dialogs ? dialogs : &in_page, random_token()),
        panels(std::move(panel_content)) {}

  std::string panel_base() const { return "/__nvsext/" + panel_token + "/"; }

  // The page's policy, with this host's panel folder as the one place frames may come from.
  std::string page_policy(std::string policy) const {
    const std::string from = "frame-src nvsext://localhost";
    const std::size_t at = policy.find(from);
    if (at == std::string::npos) return policy;
    const std::string p = std::to_string(port);
    policy.insert(at + from.size(), " http://127.0.0.1:" + p + "/__nvsext/ http://localhost:" + p + "/__nvsext/");
    return policy;
  }

  std::string cookie_name() const { return "nvs_t_" + std::to_string(port); }

  bool host_allowed(const std::string& host) const {
    const std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  bool origin_allowed(const std::string& origin) const {
    const std::string p = std::to_string(port);
    return origin.empty() || origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  // False when no page listens.
  bool publish(const std::string& name, const std::string& payload) {
    const std::string line = "{\"event\":" + Json(name).dump() + ",\"payload\":" + payload + "}";
    std::lock_guard lock(subs_mutex);
    for (const auto& s : subs) {
      std::lock_guard l2(s->mutex);
      if (s->queue.size() < kMaxQueuedEvents) s->queue.push_back(line);
      s->cv.notify_one();
    }
    return !subs.empty();
  }

  static bool is_panel_request(const httplib::Request& req) { return req.path.rfind("/__nvsext/", 0) == 0; }

  void routes() {
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kMaxRequestBody);
    server.new_task_queue = [] { return new ConnectionThreads(); };

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      if (!host_allowed(req.get_header_value("Host"))) {
        answer_and_close(res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Panel files: read-only, authorised by the panel token in their path; a sandboxed panel's
      // requests carry the origin "null", which nothing else accepts.
      if (is_panel_request(req)) {
        const std::string origin = req.get_header_value("Origin");
        if (req.method != "GET" || !(origin_allowed(origin) || origin == "null")) {
          answer_and_close(res, 403, "forbidden");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }
      if (!origin_allowed(req.get_header_value("Origin"))) {
        answer_and_close(res, 403, "forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Only the command and dialog routes read a body: any other is refused before it is read.
      if (carries_body(req) && !(req.method == "POST" && (req.path == "/__nvs/invoke" || req.path == "/__nvs/dialog"))) {
        answer_and_close(res, 413, "request too large");
        return httplib::Server::HandlerResponse::Handled;
      }
      bool ok = false;
      if (req.method == "POST") {
        ok = same_token(req.get_header_value("X-NVS-Token"), bridge.token());
      } else {
        if (req.has_param("t") && same_token(req.get_param_value("t"), bridge.token())) {
          ok = true;
          res.set_header("Set-Cookie",
                         cookie_name() + "=" + bridge.token() + "; Path=/; HttpOnly; SameSite=Strict");
        } else {
          ok = same_token(cookie_value(req, cookie_name()), bridge.token());
        }
      }
      if (!ok) {
        answer_and_close(res, 401, "unauthorized");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Post("/__nvs/invoke", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& content) {
      std::string name, args;
      std::optional<Joined> joined;
      if (const auto kind = joined_kind(req.get_header_value("Content-Type"))) {
        // A file beside the arguments: read here, off the main thread, straight into its buffer.
        const std::size_t declared =
            static_cast<std::size_t>(std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10));
        if (declared > kMaxRequestBody) return answer_and_close(res, 413, "request too large");
        JoinedCallReader reader(declared, *kind);
        std::size_t total = 0;
        bool too_large = false;
        const bool read = content([&](const char* data, std::size_t size) {
          total += size;
          if (total > kMaxRequestBody) too_large = true;
          return !too_large && reader.feed(data, size);
        });
        if (too_large) return answer_and_close(res, 413, "request too large");
        if (!read) return answer_and_close(res, 400, "malformed call");  // the rest of the body is unread
        auto call = reader.finish();
        if (!call) {
          res.status = 400;
          res.set_content(call.error(), "text/plain; charset=utf-8");
          return;
        }
        name = std::move(call->name);
        args = std::move(call->args_json);
        joined = std::move(call->joined);
      } else {
        // The body is the command name as a JSON string, a line break, then the arguments' JSON text,
        // which goes on unparsed. Read once into one text, from which the name line is then cut: no
        // copy of the arguments is ever made.
        const int status = read_body(req, content, kMaxRequestBody, args);
        if (status == 413) return answer_and_close(res, 413, "request too large");
        const std::size_t eol = args.find('\n');
        try {
          if (status != 200 || eol == std::string::npos || eol > 4096) throw std::runtime_error("line");
          Json n = Json::parse(std::string_view(args).substr(0, eol));
          if (!n.is_string()) throw std::runtime_error("name");
          name = n.get<std::string>();
        } catch (const std::exception&) {
          res.status = 400;
          res.set_content("malformed call", "text/plain; charset=utf-8");
          return;
        }
        args.erase(0, eol + 1);
      }
      auto promise = std::make_shared<std::promise<InvokeReply>>();
      auto future = promise->get_future();
      // Commands enter on the main thread, as they do in the window.
      run_on_main([this, promise, name = std::move(name), args = std::move(args), joined = std::move(joined)]() mutable {
        Caller caller;
        caller.token = bridge.token();
        bridge.handle(caller, name, std::move(args), std::move(joined),
                      [promise](InvokeReply r) { promise->set_value(std::move(r)); });
      });
      while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (stopping.load()) {
          res.status = 503;
          res.set_content("shutting down", "text/plain; charset=utf-8");
          return;
        }
      }
      answer_with(res, future.get());
    });

    server.Post("/__nvs/dialog", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& content) {
      std::string text;
      const int status = read_body(req, content, kMaxDialogAnswer, text);
      if (status == 413) {
        answer_and_close(res, 413, "request too large");
        return;
      }
      auto body = read_json_tree(text);
      if (status != 200 || !body) {
        res.status = 400;
        res.set_content("malformed answer", "text/plain; charset=utf-8");
        return;
      }
      res.status = in_page.answer(*body) ? 204 : 404;
    });

    server.Get(R"(/__nvsext/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // "/__nvsext/TOKEN/{id}/{path}", taken from the raw target as the window's scheme sees it.
      std::string_view target = req.target;
      target = target.substr(0, target.find('?'));
      target.remove_prefix(std::string_view("/__nvsext/").size());
      const std::size_t slash = target.find('/');
      extensions::ContentResponse r;
      if (panels && slash != std::string_view::npos && same_token(target.substr(0, slash), panel_token))
        r = panels(target.substr(slash));
      res.status = r.status;
      for (auto& [name, value] : r.headers) {
        if (name == "Content-Security-Policy") value += "; sandbox allow-scripts";
        if (name != "Content-Type") res.set_header(name, value);
      }
      std::string type = "application/octet-stream";
      for (const auto& [name, value] : r.headers)
        if (name == "Content-Type") type = value;
      res.set_content(std::move(r.body), type);
    });

    server.Get("/__nvs/events", [this](const httplib::Request&, httplib::Response& res) {
      auto sub = std::make_shared<Subscriber>();
      {
        std::lock_guard lock(subs_mutex);
        subs.insert(sub);
      }
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, sub, first = true](std::size_t, httplib::DataSink& sink) mutable {
            if (first) {
              first = false;
              const std::string hello = ": ready\n\n";
              return sink.write(hello.data(), hello.size());
            }
            std::unique_lock lock(sub->mutex);
            sub->cv.wait_for(lock, std::chrono::seconds(1),
                             [&] { return !sub->queue.empty() || stopping.load(); });
            if (stopping.load() || !sink.is_writable()) return false;
            std::string out;
            while (!sub->queue.empty()) {
              out += "data: " + sub->queue.front() + "\n\n";
              sub->queue.pop_front();
            }
            lock.unlock();
            if (out.empty()) out = ": keep-alive\n\n";
            return sink.write(out.data(), out.size());
          },
          [this, sub](bool) {
            bool none = false;
            {
              std::lock_guard lock(subs_mutex);
              subs.erase(sub);
              none = subs.empty();
            }
            if (none) in_page.cancel_all();
          });
    });

    server.Get("/__nvs/bridge.js", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(bridge_script(Transport::Http, bridge.token(), panel_base()), "text/javascript");
    });

    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      auto served = serve_asset(*ctx.assets, req.target, ctx.csp);
      if (!served) {
        res.status = 404;
        res.set_content(served.error(), "text/plain; charset=utf-8");
        return;
      }
      if (served->csp) {
        res.set_header("Content-Security-Policy", page_policy(*served->csp));
        res.set_content(inject_bridge(std::move(served->bytes)), served->content_type);
      } else {
        res.set_content(std::move(served->bytes), served->content_type);
      }
    });
  }
};

LoopbackHost::LoopbackHost(const GeneratedContext& ctx, Invoker invoker, Dialogs* dialogs, PanelContent panels)
    : impl_(std::make_unique<Impl>(ctx, std::move(invoker), dialogs, std::move(panels))) {
  impl_->routes();
}

LoopbackHost::~LoopbackHost() {
  stop();
  if (impl_->sink_id) detach_event_sink(impl_->sink_id);
}

Result<int, std::string> LoopbackHost::bind(int port) {
  if (port == 0) {
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) return err(std::string("cannot bind 127.0.0.1"));
  } else {
    if (!impl_->server.bind_to_port("127.0.0.1", port))
      return err("cannot bind 127.0.0.1:" + std::to_string(port));
    impl_->port = port;
  }
  if (!impl_->server.widen_backlog()) return err("cannot listen on 127.0.0.1:" + std::to_string(impl_->port));
  impl_->sink_id = attach_event_sink(
      [impl = impl_.get()](const std::string& n, const std::string& p) { impl->publish(n, p); });
  return impl_->port;
}

std::string LoopbackHost::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?t=" + impl_->bridge.token();
}

const std::string& LoopbackHost::token() const { return impl_->bridge.token(); }

std::string LoopbackHost::panel_base() const { return impl_->panel_base(); }

Dialogs& LoopbackHost::page_dialogs() { return impl_->in_page; }

void LoopbackHost::run() { impl_->server.listen_after_bind(); }

void LoopbackHost::stop() {
  impl_->stopping = true;
  impl_->server.running = false;
  {
    std::lock_guard lock(impl_->subs_mutex);
    for (const auto& s : impl_->subs) s->cv.notify_all();
  }
  impl_->server.stop();
}

int run_loopback_host(const AssetTable& assets, Invoker invoker, const std::vector<std::string>& args,
                      PanelContent panels) {
  int port = 0;
  bool accept_dialogs = false;
  std::vector<std::string> argv{"nivaloe-host"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--accept-dialogs") {
      accept_dialogs = true;
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535) {
        std::cerr << "[nvs] port invalide : " << v << "\n";
        return 2;
      }
    } else {
      argv.push_back(args[i]);
    }
  }

  auto instance = claim_instance(instance_folder(), argv, [](SecondLaunch launch) {
    run_on_main([argv = std::move(launch.argv)] { on_second_instance(argv, {}); });
  });
  if (!instance) {
    std::cerr << "[nvs] instance unique indisponible : " << instance.error() << "\n";
  } else if (!*instance) {
    return 0;  // handed to the running instance
  }

  auto ctx = build_context_on_large_stack(assets);
  if (!ctx) {
    std::cerr << "[nvs] " << ctx.error() << "\n";
    return 101;
  }
  HeadlessDialogs accepting(true);
  LoopbackHost host(*ctx, std::move(invoker), accept_dialogs ? &accepting : nullptr, std::move(panels));
  if (accept_dialogs)
    set_current_dialogs(&accepting);
  else
    set_current_dialogs(&host.page_dialogs());
  auto bound = host.bind(port);
  if (!bound) {
    std::cerr << "[nvs] " << bound.error() << "\n";
    return 101;
  }
  std::cout << host.url() << std::endl;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  std::thread server([&host, loop] {
    host.run();
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  host.stop();
  server.join();
  g_main_loop_unref(loop);
  set_current_dialogs(nullptr);
  return 0;
}

}  // namespace nvs::shell
