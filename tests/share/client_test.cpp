// Share codes and the share server client against the fake share service.

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "fakes/fake_share.h"
#include "share/client.h"
#include "share/code.h"
#include "share/receive.h"

namespace nvs::share {
namespace {

TEST(ShareCode, NormalisesWhatAUserTypes) {
  struct Case {
    const char* typed;
    const char* code;  // nullptr: InvalidCode
  } cases[] = {
      {" m7q-2wd ", "M7Q2WD"},
      {"\u00A0M7Q 2WD\u00A0", "M7Q2WD"},
      {"ilo-ILO", "110110"},
      {"M7Q2W", nullptr},
      {"M7Q2WDX", nullptr},
      {"M7Q2WU", nullptr},
      {"M7Q\t2WD", nullptr},
      {"M7Q2WÉ", nullptr},
      {"---", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto code = normalize_share_code(c.typed);
    if (c.code) {
      ASSERT_TRUE(code.ok()) << c.typed;
      EXPECT_EQ(*code, c.code);
    } else {
      ASSERT_FALSE(code.ok()) << c.typed;
      EXPECT_EQ(code.error().display(),
                "Code invalide : six caractères attendus, lettres et chiffres (ex. M7Q-2WD).");
    }
  }
  EXPECT_EQ(display_share_code("M7Q2WD"), "M7Q-2WD");
  // A text that is not six characters long comes back unchanged, without a hyphen.
  EXPECT_EQ(display_share_code("M7Q2W"), "M7Q2W");
}

TEST(ShareCode, WaitTextsRoundUp) {
  // Below an hour the wait is rounded up to minutes, from an hour on to hours: 61 seconds give 2
  // min, 3599 give 60 min and 3601 give 2 h. Zero still shows 1 min.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1 min"}, {1, "1 min"}, {60, "1 min"}, {61, "2 min"}, {3599, "60 min"}, {3600, "1 h"}, {3601, "2 h"}, {7200, "2 h"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(retry_wait_text(seconds), text) << seconds;
}

// A fake server runs inside the test. Answers placed with queue are served to the following
// requests; with none waiting, the fake share service answers by itself.
class ShareClientTest : public ::testing::Test {
 protected:
  // The share service is added before the server starts. If the start fails, the fatal failure
  // keeps the test body from running.
  void SetUp() override {
    state_ = fakes::add_share_service(server_);
    ASSERT_TRUE(server_.start());
  }
  ShareServer server() const { return ShareServer{server_.base_url() + "/nvs/api/v1"}; }
  void queue(int status, std::string body, fakes::HeaderList headers = {}) {
    fakes::Scenario s;
    s.status = status;
    s.body = std::move(body);
    s.headers = std::move(headers);
    server_.queue(fakes::kShareService, s);
  }
  // Sends one preview request and so uses up one queued answer. An unexpected success records a
  // failure and gives an empty text.
  std::string preview_error() {
    auto p = preview_share(server(), "M7Q-2WD");
    EXPECT_FALSE(p.ok());
    return p ? std::string() : p.error().display();
  }

  fakes::FakeServer server_;
  std::shared_ptr<fakes::FakeShareState> state_;
};

TEST_F(ShareClientTest, FailureStatusesBecomeTheirTexts) {
  queue(429, "", {{"Retry-After", "7200"}});
  EXPECT_EQ(preview_error(), "Trop de tentatives sur le serveur de partage. Réessayez dans 2 h.");
  // A date in Retry-After is not turned into a delay; the text falls back to 10 min.
  queue(429, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}});
  EXPECT_EQ(preview_error(), "Trop de tentatives sur le serveur de partage. Réessayez dans 10 min.");
  // Spaces and a plus sign are accepted around the number, and the resulting 0 is raised to the
  // one-minute minimum.
  queue(429, "", {{"Retry-After", " +0 "}});
  EXPECT_EQ(preview_error(), "Trop de tentatives sur le serveur de partage. Réessayez dans 1 min.");
  queue(413, R"({"error":"trop gros"})");
  EXPECT_EQ(preview_error(),
            "Partage trop volumineux : plus que la limite pour une limite de 8.0 Mo. Choisissez une période de "
            "mesures plus courte, partagez moins de points, ou les points seuls.");
  // For this status the server's own error message is passed on to the user, unlike the 413 above,
  // which has a fixed text.
  queue(400, R"({"error":"ttl_days invalide"})");
  EXPECT_EQ(preview_error(), "Le serveur de partage a refusé la demande : ttl_days invalide");
  queue(500, "<html>panne</html>");
  EXPECT_EQ(preview_error(), "Réponse inattendue du serveur de partage : statut HTTP 500");
  queue(507, "");
  EXPECT_EQ(preview_error(), "Le serveur de partage est saturé ou plein pour l'instant. Réessayez plus tard.");
  // Nothing is queued any more, so this answer comes from the fake service itself, for a code it
  // does not know.
  EXPECT_EQ(preview_error(), "Ce code ne correspond à aucun partage, ou le partage a expiré.");
}

TEST_F(ShareClientTest, AnswersAreCappedAtTheirLimit) {
  // The body is not JSON, yet the fetch succeeds: the document is handed back as raw bytes, and
  // only its size is judged here.
  queue(200, std::string(kMaxAnswerBytes, 'x'));
  auto whole = fetch_share_document(server(), "M7Q2WD");
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  EXPECT_EQ(whole->size(), kMaxAnswerBytes);
  queue(200, std::string(kMaxAnswerBytes + 1, 'x'));
  auto over = fetch_share_document(server(), "M7Q2WD");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "Réponse inattendue du serveur de partage : réponse démesurée, lecture interrompue");
}

TEST_F(ShareClientTest, PreviewChecksTheAnswer) {
  // created_at is left out so that each case can omit it or give its own value. A non-empty extra
  // must begin with a comma, as it is placed right after the last field.
  const auto answer = [](const std::string& code, const std::string& extra) {
    return R"({"code":")" + code + R"(","mode":"points","point_count":2,"series_count":0,"expires_at":1800000000)" +
           extra + "}";
  };
  queue(200, answer("M7Q2WD", R"(,"created_at":1700000000)"));
  auto p = preview_share(server(), "m7q-2wd");
  ASSERT_TRUE(p.ok()) << p.error().display();
  // The dumped text fixes the key order and the changes made on the way: a display code is added,
  // the missing source_project becomes null, and 1700000000 seconds become 2023-11-14T22:13:20Z.
  EXPECT_EQ(to_json(*p).dump(),
            R"({"code":"M7Q2WD","display_code":"M7Q-2WD","mode":"points","point_count":2,"series_count":0,)"
            R"("source_project":null,"created_at":"2023-11-14T22:13:20Z","expires_at":"2027-01-15T08:00:00Z"})");
  queue(200, answer("M7Q2WD", ""));
  EXPECT_NE(preview_error().find("missing field `created_at`"), std::string::npos);
  // What the user types is normalised, but the code in the answer must match exactly, so the same
  // code in small letters counts as another one.
  queue(200, answer("m7q2wd", R"(,"created_at":1700000000)"));
  EXPECT_EQ(preview_error(), "Réponse inattendue du serveur de partage : le serveur a répondu pour un autre code");
  queue(200, answer("M7Q2WD", R"(,"created_at":1700000000,"source_project":"a<b")"));
  EXPECT_EQ(preview_error(), "Partage refusé, contenu invalide : source_project : caractère non autorisé");
  // The number fits a 64-bit integer, so it is its conversion to a date that fails.
  queue(200, answer("M7Q2WD", R"(,"created_at":99999999999999999)"));
  EXPECT_EQ(preview_error(), "Réponse inattendue du serveur de partage : date invalide");
  // An invalid code never reaches the server.
  const auto before = server_.requests(fakes::kShareService).size();
  EXPECT_FALSE(preview_share(server(), "M7Q2W").ok());
  EXPECT_EQ(server_.requests(fakes::kShareService).size(), before);
}

TEST_F(ShareClientTest, RevokeCountsAGoneShareAsDone) {
  const std::string token = "0123456789abcdef0123";
  // A share that is already gone is what revoking wants to reach, so 404 counts as success, while
  // the plain 200 below is treated as an unexpected answer.
  queue(404, "");
  EXPECT_TRUE(revoke_share_on_server(server(), "M7Q2WD", token).ok());
  queue(200, "");
  auto twice = revoke_share_on_server(server(), "M7Q2WD", token);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().display(), "Réponse inattendue du serveur de partage : statut HTTP 200");
  const auto sent = server_.requests(fakes::kShareService);
  // back() on an empty list is undefined, so the test stops here if no request was recorded.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().method, "DELETE");
  EXPECT_EQ(sent.back().header("X-Revoke-Token"), token);
  // A token that is not a sane header value is never sent.
  EXPECT_FALSE(revoke_share_on_server(server(), "M7Q2WD", "0123456789abcdef\r\nX-Evil: 1").ok());
  // A line break inside a header value would begin a new header, so the call has to fail before a
  // request goes out; the unchanged count shows that it did.
  EXPECT_EQ(server_.requests(fakes::kShareService).size(), sent.size());
}

}  // namespace
}  // namespace nvs::share
