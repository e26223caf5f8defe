/*
 * Runs the HTTP client against real servers on the loopback interface and checks answers, error
 * kinds, connection reuse and TLS refusal. Each test registers its handlers, starts the server,
 * and only then builds addresses from it, because the port is known after start() alone. Handlers
 * note what they received in local variables, which the test compares once the client has its
 * answer. A status such as 404 comes back as a normal response, whereas a failed exchange gives an
 * error with a kind.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http_client.h"

namespace {

using namespace std::chrono_literals;
using nvs::net::ClientOptions;
using nvs::net::HttpClient;
using nvs::net::Request;
using nvs::net::TransportErrorKind;

constexpr const char* kUserAgent = "Nivaloe/0.1 (usage personnel, non commercial)";

// A loopback server running on its own thread for the length of a test.
class LocalServer {
 public:
  // Takes ownership of the given server, so a TLS server can be passed in place of the plain one.
  explicit LocalServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {}
  // stop() has to come first, as it makes the listening call return; joining before it would wait
  // for ever. If start() was not called there is no thread to join.
  ~LocalServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }
  // Binding happens before the thread starts, so the port is set when url() is called. The wait
  // that follows holds the test back until the server is running.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // Gives port 0 until start() has run. The scheme is only text here and must match the kind of
  // server held.
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// The total time-out is a parameter so that a test can provoke it quickly. A failed creation
// records a test failure and gives a null pointer.
std::shared_ptr<HttpClient> make_client(std::chrono::milliseconds total = 5s) {
  ClientOptions o;
  o.user_agent = kUserAgent;
  o.total_timeout = total;
  auto c = HttpClient::create(o);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// A loopback port that nothing listens on.
int closed_port() {
  // The port field stays 0, which lets the system pick a free port; getsockname then reads the
  // choice back, and closing the socket leaves that port with no listener. The number is in
  // network byte order until ntohs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, AnswersStatusHeadersAndBodyAndSendsTheUserAgent) {
  LocalServer srv;
  std::string seen_agent, seen_body, seen_header, seen_method;
  srv->Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    seen_agent = req.get_header_value("User-Agent");
    res.status = 201;
    res.set_header("X-Trace", "t1");
    // The explicit length of 7 keeps the zero byte in the middle; built from the literal alone,
    // the string would stop at "bin".
    res.set_content(std::string("bin\0ary", 7), "application/octet-stream");
  });
  srv->Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
    seen_method = req.method;
    seen_body = req.body;
    seen_header = req.get_header_value("Authorization");
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  srv.start();
  auto client = make_client();

  auto r = client->get(srv.url() + "/a");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  // Success covers 201 as well, not just 200.
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->body, std::string("bin\0ary", 7));
  // The server wrote "X-Trace", so this lookup works only if header names are compared without
  // regard to case.
  EXPECT_EQ(r->header("x-trace"), "t1");
  EXPECT_EQ(r->header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(r->header("X-Absent").has_value());
  EXPECT_EQ(seen_agent, kUserAgent);

  Request post;
  post.method = "POST";
  post.url = srv.url() + "/p";
  post.headers = {{"Authorization", "Bearer x"}, {"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  auto p = client->send(post);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->status, 404);  // a status is an answer, not a transport error
  EXPECT_FALSE(p->success());
  EXPECT_EQ(p->body, "missing");
  EXPECT_EQ(seen_method, "POST");
  EXPECT_EQ(seen_body, R"({"a":1})");
  EXPECT_EQ(seen_header, "Bearer x");
}

TEST(HttpClient, RefusesBadUserAgentAndHeaders) {
  ClientOptions o;
  // A line break would end the header and begin another one, so the client is refused at creation,
  // before a request exists.
  o.user_agent = "Nivaloe\r\nX-Injected: 1";
  auto c = HttpClient::create(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, TransportErrorKind::Setup);

  auto client = make_client();
  Request r;
  r.url = "http://127.0.0.1:1/";
  r.headers = {{"X-A", "v\nX-B: w"}};
  auto sent = client->send(r);
  ASSERT_FALSE(sent.ok());
  // The kind is Setup and not a connection failure, which shows that the headers are checked
  // before the client tries to connect.
  EXPECT_EQ(sent.error().kind, TransportErrorKind::Setup);
}

TEST(HttpClient, TransportFailuresCarryTheirKind) {
  LocalServer srv;
  srv->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  // Status line and a first chunk, then silence: the body cannot be read in time.
  srv->Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // The first call sends four bytes; the next has an offset of 4 and sleeps past the client's
      // limit before it closes the body.
      if (offset == 0) {
        sink.write("part", 4);
        return true;
      }
      std::this_thread::sleep_for(1500ms);
      sink.done();
      return true;
    });
  });
  srv.start();
  // 300 ms is well below the 1500 ms pauses in the handlers, so both slow cases run out of time
  // while the test stays short.
  auto client = make_client(300ms);

  struct Case {
    std::string url;
    TransportErrorKind kind;
    // Tells whether the status line had arrived before the failure. "/slow" times out with no
    // status, "/stall" after its headers, so only the latter error carries one.
    bool status_seen;
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  const Case cases[] = {
      {refused, TransportErrorKind::ConnectionRefused, false},
      {srv.url() + "/slow?apikey=secret_key_1", TransportErrorKind::Timeout, false},
      {srv.url() + "/stall", TransportErrorKind::Timeout, true},
      {"ftp://127.0.0.1/file", TransportErrorKind::InvalidUrl, false},
      {"http://[::1", TransportErrorKind::InvalidUrl, false},
  };
  for (const auto& c : cases) {
    auto r = client->get(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().message;
    EXPECT_EQ(r.error().status.has_value(), c.status_seen) << c.url;
    EXPECT_FALSE(r.error().message.empty());
    // The key is part of the "/slow" address, and the time-out message must not repeat it. The
    // same check holds trivially for the other cases.
    EXPECT_EQ(r.error().message.find("secret_key_1"), std::string::npos);
  }
}

TEST(HttpClient, ReusesConnectionsAcrossSequentialAndParallelRequests) {
  LocalServer srv;
  std::mutex m;
  // Holds the client's port for each request. One connection keeps one port, so the number of
  // distinct values is the number of connections, while the full size is the number of requests.
  std::multiset<int> ports;
  // The limit lies far above the 5 + 40 = 45 requests sent here, so the server does not close a
  // connection in between and spoil the count.
  srv->set_keep_alive_max_count(1000);
  srv->Get("/t", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(m);
      ports.insert(req.remote_port);
    }
    // A short pause makes the parallel requests overlap; with instant answers they might run one
    // after another.
    std::this_thread::sleep_for(2ms);
    res.set_content("ok", "text/plain");
  });
  srv.start();
  auto client = make_client();

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->get(srv.url() + "/t").ok());
  // One distinct port for five requests in a row means that the first connection was reused each
  // time.
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 1u);

  ports.clear();
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!client->get(srv.url() + "/t").ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ports.size(), static_cast<size_t>(kThreads * kEach));
  // At most one connection per request running at the same time, not one per request.
  EXPECT_LE(std::set<int>(ports.begin(), ports.end()).size(), static_cast<size_t>(kThreads + 1));
}

// A self-signed certificate for 127.0.0.1, which no trust store holds.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Subject and issuer are the same name and the certificate is signed with its own key, which
  // makes it self-signed. Signing comes last because the signature covers the fields set before
  // it.
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // This pointer belongs to the certificate and must not be freed; entries added through it
    // change the certificate directly.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(HttpClient, RefusesAnUntrustedTlsPeer) {
  // Declared before the server, so it is destroyed after it.
  SelfSigned identity;
  ASSERT_NE(identity.key, nullptr);
  LocalServer srv(std::make_unique<httplib::SSLServer>(identity.cert, identity.key));
  bool reached = false;
  srv->Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("should not be read", "text/plain");
  });
  srv.start();
  auto r = make_client()->get(srv.url("https") + "/x");
  ASSERT_FALSE(r.ok());
  // The name and the dates fit the server, so the missing trust is what the client has to object
  // to.
  EXPECT_EQ(r.error().kind, TransportErrorKind::Tls) << r.error().message;
  // The handshake fails before an HTTP request is sent, so the handler must not have run.
  EXPECT_FALSE(reached);
}

}  // namespace
