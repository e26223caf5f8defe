/*
 * Sends the cloud API calls over HTTP to a fake server and checks what statuses, malformed bodies
 * and broken answers turn into. The fixture builds the client from the server's address;
 * scenario() queues a canned answer before the call that should receive it, and token() registers
 * an account when a test needs a real session. Account exchanges and fetch_changes report a
 * CloudError with its text, whereas uploads and downloads only show success or failure to the
 * caller.
 */
#include <gtest/gtest.h>

#include "cloud/api.h"
#include "cloud/sealed.h"
#include "fakes/fake_cloud.h"

namespace nvs::cloud {
namespace {

class Api : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs with an unset
  // client.
  void SetUp() override {
    auto c = cloud_http_client(server_.api_base());
    ASSERT_TRUE(c.ok()) << c.error().display();
    client_ = *c;
  }
  void scenario(std::string method, std::string path, int status, std::string body = "", bool cut = false) {
    fakes::CloudScenario s;
    s.method = std::move(method);
    s.path_prefix = std::move(path);
    s.status = status;
    s.body = std::move(body);
    s.cut = cut;
    server_.cloud().push_scenario(std::move(s));
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed registration is
  // recorded with EXPECT and gives an empty token.
  std::string token() {
    auto r = post_register(client_, "alice", "invitation-test", "c2VsZWRlc2VsZGVzZWxkZQ==", "a", "w");
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->token : std::string();
  }
  // Declared before the client, so the server is destroyed after it.
  fakes::FakeCloudServer server_;
  CloudClient client_;
};

const char* const kBad = "Identifiant ou mot de passe incorrect.";

TEST_F(Api, AccountExchangesMapStatusesToTheirTexts) {
  // The status is judged before the body: HTML under a 404 gives the ordinary refusal, not a
  // parsing error, and the 401 below is refused although its body is a complete login answer.
  scenario("GET", "/cloud/prelogin", 404, "<html>");
  EXPECT_EQ(fetch_prelogin(client_, "alice").error().display(), kBad);
  scenario("POST", "/cloud/login", 401, R"({"token":"t","expires_at":1,"kdf_salt":"s","wrapped_key":"w"})");
  EXPECT_EQ(post_login(client_, "alice", "k").error().display(), kBad);
  scenario("POST", "/cloud/register", 409, R"({"error":"Identifiant déjà pris."})");
  EXPECT_EQ(post_register(client_, "alice", "i", "s", "a", "w").error().display(), "Identifiant déjà pris.");
  // Not JSON, an error that is not a string, and a value that is not an object: each falls back to
  // the fixed text, while the 409 above passes on the server's own sentence.
  for (const char* body : {"<html>502</html>", R"({"error":5})", "[1]"}) {
    scenario("POST", "/cloud/register", 400, body);
    EXPECT_EQ(post_register(client_, "alice", "i", "s", "a", "w").error().display(), "Erreur lors de l'enregistrement");
  }
  scenario("GET", "/cloud/prelogin", 200, R"({"salt":"x"})");
  EXPECT_EQ(fetch_prelogin(client_, "alice").error().display(),
            "Le serveur Cloud a répondu de façon inattendue (Réponse serveur invalide : missing field `kdf_salt`). "
            "Réessayez dans quelques minutes : il est peut-être en maintenance.");
  // A valid object followed by other text is refused as a whole.
  scenario("GET", "/cloud/prelogin", 200, R"({"kdf_salt":"x"} trailing)");
  EXPECT_FALSE(fetch_prelogin(client_, "alice").ok());
  scenario("GET", "/cloud/prelogin", 403);
  EXPECT_EQ(fetch_prelogin(client_, "alice").error().display(), kBad);
}

TEST_F(Api, CutAnswersAreReadFailures) {
  // Spaces before JSON are legal and only lengthen the body. The break during reading must be
  // reported as Unreachable, not as a malformed answer.
  scenario("POST", "/cloud/login", 200, std::string(2000, ' ') + "{}", true);
  auto login = post_login(client_, "alice", "k");
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().kind, CloudError::Kind::Unreachable);
  EXPECT_NE(login.error().text.find("Erreur lecture réponse login : "), std::string::npos);

  const std::string t = token();
  scenario("GET", "/cloud/changes", 200, std::string(2000, ' ') + "{}", true);
  auto changes = fetch_changes(client_, t, 0);
  ASSERT_FALSE(changes.ok());
  EXPECT_EQ(changes.error().text.rfind("Erreur lecture changements : ", 0), 0u);
}

TEST_F(Api, UnreachableServer) {
  server_.stop();
  auto r = fetch_prelogin(client_, "alice");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("Serveur Cloud injoignable : Impossible de joindre le serveur : ", 0), 0u);
  post_logout(client_, "tok");  // nothing to report
  // Plain http to another host is refused before any connection.
  auto plain = cloud_http_client("http://example.org/nvs/api/v1");
  // Creating the client succeeds even for this address; the refusal comes with the first request.
  ASSERT_TRUE(plain.ok());
  auto refused = fetch_prelogin(*plain, "alice");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, CloudError::Kind::Unreachable);
}

TEST_F(Api, ChangeListStatusesAndStrictPages) {
  const std::string t = token();
  EXPECT_EQ(fetch_changes(client_, "wrong", 0).error().display(), "Session Cloud expirée. Veuillez vous reconnecter.");
  scenario("GET", "/cloud/changes", 503);
  EXPECT_EQ(fetch_changes(client_, t, 0).error().display(),
            "Serveur Cloud injoignable : Erreur serveur lors de la synchronisation (code 503 Service Unavailable). "
            "Vérifiez la connexion Internet.");
  // 599 has no standard reason phrase, so the text carries a placeholder where 503 above had
  // "Service Unavailable".
  scenario("GET", "/cloud/changes", 599);
  EXPECT_NE(fetch_changes(client_, t, 0).error().text.find("599 <unknown status code>"), std::string::npos);
  // Unknown members, "x" on the page and "y" on the record, are ignored. A missing one is an
  // error, as the next answer without size shows.
  scenario("GET", "/cloud/changes", 200,
           R"({"seq":3,"more":false,"x":1,"records":[{"key":"point:a","seq":3,"deleted":false,"size":4,"y":null}]})");
  auto extra = fetch_changes(client_, t, 0);
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->records.at(0).key, "point:a");
  scenario("GET", "/cloud/changes", 200, R"({"seq":3,"more":false,"records":[{"key":"point:a","seq":3,"deleted":false}]})");
  EXPECT_EQ(fetch_changes(client_, t, 0).error().text, "Format des changements invalide : missing field `size`");
  EXPECT_EQ(server_.cloud().requests().back().authorization, "Bearer " + t);
}

TEST_F(Api, RecordsTravelSealedAndChangesComeInPages) {
  const std::string t = token();
  const std::string key(32, 'k');
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(upload_record(client_, t, "point:p" + std::to_string(i), key, "{\"n\":" + std::to_string(i) + "}"));
  const auto put = server_.cloud().requests().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/nvs/api/v1/cloud/records/point:p4");
  EXPECT_EQ(put.content_type, "application/octet-stream");
  // The body begins with the format's mark instead of the JSON text, and open_record with the same
  // key gives that text back below.
  EXPECT_EQ(put.body.substr(0, 4), "NVC1");

  auto bytes = download_record(client_, t, "point:p2");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*open_record(key, *bytes), "{\"n\":2}");
  EXPECT_FALSE(download_record(client_, t, "point:absent"));
  EXPECT_FALSE(download_record(client_, t, "point:../../x"));
  // Deleting p0 gives it a new place at the end of the change list. It is then seen once, as
  // deleted, after p4, and no longer in its first position.
  delete_record(client_, t, "point:p0");

  // Five entries in pages of two take three requests: p1 and p2, p3 and p4, then p0.
  server_.cloud().set_page_size(2);
  std::vector<std::string> seen;
  std::int64_t since = 0;
  // The limit of ten ends the loop even if the server keeps announcing more pages.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = fetch_changes(client_, t, since);
    ASSERT_TRUE(page.ok()) << page.error().display();
    for (const auto& r : page->records) seen.push_back(r.key + (r.deleted ? " supprimé" : ""));
    // The position advances before the test for more pages, so after the loop it is that of the
    // last page and must equal the server's current one.
    since = page->seq;
    if (!page->more) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"point:p1", "point:p2", "point:p3", "point:p4", "point:p0 supprimé"}));
  EXPECT_EQ(since, server_.cloud().current_seq());
  auto buffered = fetch_changes_buffered(client_, t, since);
  // Asking from the latest position gives a page without records, which differs from no page at
  // all.
  ASSERT_TRUE(buffered);
  EXPECT_TRUE(buffered->records.empty());
}

TEST_F(Api, RefusedUploadsAreLoggedAndAnswerFalse) {
  const std::string t = token();
  scenario("PUT", "/cloud/records", 413);
  ::testing::internal::CaptureStderr();
  // The caller only gets false; the status and the key go to stderr, hence the capture. The key
  // with a slash on the next line is refused as well, and neither record may reach the server's
  // store.
  EXPECT_FALSE(upload_record(client_, t, "series:s1", std::string(32, 'k'), "x"));
  EXPECT_FALSE(upload_record(client_, t, "series:bad/key", std::string(32, 'k'), "x"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[nvs cloud] PUT series:s1 échoué : code 413 Payload Too Large\n"), std::string::npos) << log;
  EXPECT_TRUE(server_.cloud().records("alice").empty());
}

}  // namespace
}  // namespace nvs::cloud
