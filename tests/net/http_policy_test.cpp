// The rules every server client shares: address policy, no redirects, capped and streamed reading,
// reason phrases, header value checks, a CA handed to the client.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>

#include "net/http_client.h"
#include "support/local_http_server.h"

namespace {

using namespace std::chrono_literals;
using nvs::net::ClientOptions;
using nvs::net::HttpClient;
using nvs::net::Request;
using nvs::net::TransportErrorKind;
using nvs::testing::LocalHttpServer;

// Sets up a client with the strict rules tested here: redirects are not followed and plain HTTP is
// limited to loopback addresses. A certificate passed in is handed on as the CA to trust.
std::shared_ptr<HttpClient> service_client(std::string ca_pem = {}) {
  ClientOptions o;
  o.user_agent = "Nivaloe/test";
  o.connect_timeout = 10s;
  o.total_timeout = 60s;
  o.follow_redirects = false;
  o.secure_only = true;
  o.ca_pem = std::move(ca_pem);
  auto c = HttpClient::create(o);
  EXPECT_TRUE(c.ok());
  return *c;
}

// Two servers are needed to show that nothing travels on: the first answers with a redirect to the
// second, which counts what reaches it.
TEST(HttpPolicy, ARedirectIsAnAnswerOfItsOwnAndItsTargetReceivesNothing) {
  LocalHttpServer target;
  std::atomic<int> target_hits{0};
  target->Post("/b", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("{}", "application/json");
  });
  target.start();
  LocalHttpServer origin;
  origin->Post("/a", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // The address is read when the request comes in, by which time the target has been started.
    res.set_header("Location", target.url() + "/b");
  });
  origin.start();

  Request req;
  req.method = "POST";
  req.url = origin.url() + "/a";
  req.body = "{\"secret\":1}";
  auto r = service_client()->send(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 302);
  // A 302 comes back as a response without an error, yet does not count as success, so a caller
  // testing success() will not take it for a result.
  EXPECT_FALSE(r->success());
  EXPECT_EQ(target_hits, 0);
}

TEST(HttpPolicy, PlainHttpOnlyToLoopbackAndNothingButHttpAtAll) {
  using nvs::net::url_is_secure_or_loopback;
  for (const char* ok : {"https://api.groq.com/x", "http://127.0.0.1:8080/x", "http://localhost/x", "http://[::1]:9/",
                         "http://127.8.9.10/", "HTTP://LOCALHOST/"}) {
    EXPECT_TRUE(url_is_secure_or_loopback(ok)) << ok;
  }
  for (const char* bad : {"http://example.org/x", "http://10.0.0.1/", "http://127.0.0.1.example.org/",
                          "http://128.0.0.1/", "ftp://127.0.0.1/", "file:///etc/passwd", "http://localhost.evil/",
                          "not a url"}) {
    EXPECT_FALSE(url_is_secure_or_loopback(bad)) << bad;
  }
  // Refused before any connection: a name that cannot resolve gives Refused, not NameResolution.
  auto r = service_client()->get("http://nivaloe.invalid/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportErrorKind::Refused);
  // The refusal must not repeat the host it was given.
  EXPECT_EQ(r.error().message.find("nivaloe.invalid"), std::string::npos);
}

TEST(HttpPolicy, CappedReadingTellsACutBodyFromABrokenOne) {
  LocalHttpServer srv;
  srv->Get("/long", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  srv->Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    // The declared length of 1000 lets the client notice that the body ended early. Returning
    // false on the second call breaks off the transfer.
    res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // promised 1000 bytes, sends 10 and closes
      sink.write("0123456789", 10);
      return true;
    });
  });
  srv.start();
  auto client = service_client();

  Request req;
  req.url = srv.url() + "/long";
  // The body has 100000 bytes, so reading ends at the cap: the first 65536 are kept, the rest is
  // dropped, and the result is still a success marked as truncated.
  req.max_body_bytes = 65536;
  auto cut = client->send(req);
  ASSERT_TRUE(cut.ok()) << cut.error().message;
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body.size(), 65536u);

  req.max_body_bytes = 100000;  // exactly the body: whole, not cut
  auto whole = client->send(req);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), 100000u);

  // Ten bytes are far below the cap, so this ending cannot be a deliberate cut. It has to be an
  // error, or half a body would pass for a whole one.
  req.url = srv.url() + "/broken";
  req.max_body_bytes = 65536;
  auto broken = client->send(req);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind, TransportErrorKind::Interrupted) << broken.error().message;
  // The headers had arrived before the break, so the error still carries their status.
  EXPECT_EQ(broken.error().status, 200);
}

TEST(HttpPolicy, StreamedBodyArrivesInSmallChunksAndTheReceiverMayStop) {
  LocalHttpServer srv;
  const std::string body(50000, 'y');
  srv->Get("/page", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  srv.start();
  auto client = service_client();

  std::string got;
  std::size_t biggest = 0;
  Request req;
  req.url = srv.url() + "/page";
  // With a sink set, the body goes to it piece by piece and the response's own body stays empty.
  // Returning true asks for the next piece.
  req.body_sink = [&](std::string_view chunk) {
    got += chunk;
    biggest = std::max(biggest, chunk.size());
    return true;
  };
  auto r = client->send(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(got, body);
  EXPECT_TRUE(r->body.empty());
  // At no more than 8192 bytes a piece, the 50000 bytes need at least seven calls, so the body
  // cannot have been handed over in one go.
  EXPECT_LE(biggest, 8192u);

  // A receiver that stops gets an error of its own kind, so the caller can tell its own choice
  // from a connection that broke.
  req.body_sink = [](std::string_view) { return false; };
  auto stopped = client->send(req);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, TransportErrorKind::Aborted);
}

TEST(HttpPolicy, ReasonPhrasesAndHeaderValueChecks) {
  EXPECT_EQ(nvs::net::status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(nvs::net::status_with_reason(413), "413 Payload Too Large");
  EXPECT_EQ(nvs::net::status_with_reason(302), "302 Found");
  // 599 has no registered phrase, so a fixed text takes its place and the number is still shown.
  EXPECT_EQ(nvs::net::status_with_reason(599), "599 <unknown status code>");

  EXPECT_TRUE(nvs::net::is_visible_ascii_token("gsk_AbC-123.~"));
  // A token takes printable ASCII without the space, so it must be refused when empty or when it
  // holds a blank, a line break, an accented letter or the delete character 0x7f.
  for (const char* bad : {"", "a b", "a\tb", "clé", "a\nb", "a\x7f"}) EXPECT_FALSE(nvs::net::is_visible_ascii_token(bad)) << bad;
  // Header values are looser than tokens: spaces and tabs pass, but line breaks and non-ASCII text
  // do not.
  EXPECT_TRUE(nvs::net::is_visible_ascii_header_value(" 120\t"));
  EXPECT_FALSE(nvs::net::is_visible_ascii_header_value("12é"));
  EXPECT_FALSE(nvs::net::is_visible_ascii_header_value("1\r\n2"));
}

TEST(HttpPolicy, ServiceAddressOverrideMustBeHttpsOrLoopback) {
  const char* var = "NVS_TEST_SERVICE_BASE_URL";
  ::setenv(var, "http://127.0.0.1:4567/", 1);
  // The override is accepted because it points to loopback, and its final slash is removed.
  EXPECT_EQ(nvs::net::service_base_url("https://api.example", var), "http://127.0.0.1:4567");
  ::setenv(var, "http://example.org", 1);
  // Plain HTTP to another host is not accepted as an override; the default is used and no error is
  // raised.
  EXPECT_EQ(nvs::net::service_base_url("https://api.example", var), "https://api.example");
  ::unsetenv(var);
  EXPECT_EQ(nvs::net::service_base_url("https://api.example", var), "https://api.example");
}

// A certificate for 127.0.0.1 made here and trusted only through the client's own option.
struct TestCa {
  // The constructor body uses both handles at once, so they are created here, by the member
  // initialisers that run before it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  std::string pem;
  TestCa() {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // The field counts from zero, so 2 means X.509 version 3, the version that permits the
    // extensions added below.
    X509_set_version(cert, 2);
    // Starting a minute in the past keeps the certificate from being judged not yet valid by a
    // small clock difference.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("nvs test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is given as both issuer and subject because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      // Adding an extension stores a copy, so the one made here still has to be freed.
      X509_EXTENSION_free(ext);
    }
    // The signature covers the names, dates and extensions, so changing one of them after this
    // point would make it invalid.
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
    // freed.
    pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
  }
  ~TestCa() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(HttpPolicy, HttpsWithACaHandedToTheClient) {
  // The same certificate serves as the server's identity and as the CA given to the first client.
  TestCa ca;
  LocalHttpServer srv(std::make_unique<httplib::SSLServer>(ca.cert, ca.key));
  srv->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("bonjour", "text/plain"); });
  srv.start();
  auto trusted = service_client(ca.pem)->get(srv.url("https") + "/ok");
  ASSERT_TRUE(trusted.ok()) << trusted.error().message;
  EXPECT_EQ(trusted->body, "bonjour");
  // The server and address are unchanged and only the CA is left out, so the TLS error here shows
  // that the first call succeeded through that option.
  auto untrusted = service_client()->get(srv.url("https") + "/ok");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, TransportErrorKind::Tls);
}

}  // namespace
