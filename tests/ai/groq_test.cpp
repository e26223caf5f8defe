/*
 * Checks the Groq chat client against a fake server: what it sends, and how it turns answers and
 * failures into a reply or a GroqError. A test queues a Scenario, makes a call through groq_chat
 * and compares the result, often by the user-facing text from fmt_groq_error; fails_with packs
 * these steps for the failure cases. With nothing queued, the server gives its default answer. The
 * queue and the list of received requests live in the server, so the tests count on one call using
 * up one scenario.
 */
#include "ai/groq.h"

#include <gtest/gtest.h>

#include "fakes/fake_groq.h"
#include "support/test_ca.h"

namespace {

using namespace nvs::ai;
using nvs::fakes::FakeServer;
using nvs::fakes::groq_answer;
using nvs::fakes::groq_refusal;
using nvs::fakes::Scenario;

constexpr const char* kKey = "gsk_testKey0123456789";

class GroqTest : public ::testing::Test {
 protected:
  // The service is added before the server starts. A failed start is fatal here, and GoogleTest
  // then skips the test body.
  void SetUp() override {
    nvs::fakes::add_groq_service(server);
    ASSERT_TRUE(server.start());
  }

  // An empty base means the fixture's own server, which must be running by then. The check is
  // EXPECT because ASSERT can't be used in a function that returns a value.
  GroqClient client(std::string base = {}) {
    auto c = new_groq_client(std::string(kKey), base.empty() ? server.base_url() : base);
    EXPECT_TRUE(c.ok());
    return *c;
  }

  // SendsThePartsRequestBodyAndHeaders compares the JSON of this request character by character,
  // so a change here must be made there too.
  static ChatRequest agent_request() {
    ChatRequest r;
    r.model = "openai/gpt-oss-20b";
    r.messages = {{"system", std::string("Tu es l'assistant.")},
                  {"user", std::string("Quel point est le plus froid ?")}};
    r.max_tokens = 1200;
    r.temperature = 0.2f;
    r.reasoning_effort = "low";
    return r;
  }

  // Queues the scenario, then sends one request that uses it up, so calls in a row don't mix. An
  // unexpected success is recorded as a test failure and gives a default GroqError, so the caller
  // doesn't read an error that isn't there.
  GroqError fails_with(Scenario s) {
    server.queue(nvs::fakes::kGroqService, std::move(s));
    auto r = groq_chat(client(), agent_request());
    EXPECT_FALSE(r.ok());
    return r.ok() ? GroqError{} : r.error();
  }

  FakeServer server;
};

TEST_F(GroqTest, SendsThePartsRequestBodyAndHeaders) {
  auto reply = groq_chat(client(), agent_request());
  ASSERT_TRUE(reply.ok()) << fmt_groq_error(reply.error());
  EXPECT_EQ(reply->text, "Réponse de test.");
  EXPECT_EQ(reply->model, "openai/gpt-oss-20b");
  ASSERT_TRUE(reply->usage.has_value());
  EXPECT_EQ(reply->usage->total_tokens, 150u);

  const auto seen = server.requests(nvs::fakes::kGroqService);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/openai/v1/chat/completions");
  // The comparison fixes the field order as well as the values. The temperature must be written in
  // its short form: 0.2f widened to double would print as 0.2000000029....
  EXPECT_EQ(
      seen[0].body,
      R"({"model":"openai/gpt-oss-20b","messages":[{"role":"system","content":"Tu es l'assistant."},)"
      R"({"role":"user","content":"Quel point est le plus froid ?"}],"max_tokens":1200,"temperature":0.2,)"
      R"("reasoning_effort":"low"})");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "Nivaloe/0.1 (usage personnel, non commercial)");
}

TEST_F(GroqTest, ImagePartsAndResponseFormatAreWrittenInTheirOrder) {
  ChatRequest r;
  r.model = "qwen/qwen3.8-27b";
  r.messages = {
      {"user", std::vector<ContentPart>{{ContentPart::Kind::Text, "Lis \"ceci\"\n"},
                                        {ContentPart::Kind::ImageUrl, "data:image/png;base64,AAAA"}}}};
  r.max_tokens = 2500;
  r.temperature = 0.1f;
  r.response_format = "json_object";
  EXPECT_EQ(
      write_chat_request(r),
      R"({"model":"qwen/qwen3.8-27b","messages":[{"role":"user","content":[{"type":"text","text":"Lis \"ceci\"\n"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}],"max_tokens":2500,)"
      R"("temperature":0.1,"response_format":{"type":"json_object"}})");
  // JSON has no NaN, so null is written and the text stays valid JSON.
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(write_chat_request(r).find(R"("temperature":null)"), std::string::npos);
}

TEST_F(GroqTest, QuotaTextsReadTheWaitFromTheMessage) {
  const std::string head =
      "Quota Groq atteint. Le palier gratuit est limité à 8 000 tokens par minute, soit environ six analyses "
      "consécutives.";
  const std::string tail = " Réduire le nombre de points sélectionnés diminue la taille de chaque appel.";
  struct Case {
    int status;
    const char* code;
    const char* message;
    const char* wait;
  };
  // Statuses 429 and 413 are quota refusals here, and so is a 400 whose code is
  // rate_limit_exceeded. The wait is rounded up to whole seconds: 7.25 gives 8, 0.4 gives 1, while
  // 12 stays 12. A message without a readable number falls back to one minute.
  const Case cases[] = {
      {429, "rate_limit_exceeded", "Rate limit reached. Please try again in 7.25s. Need more tokens?",
       " Réessayez dans 8 seconde(s)."},
      {429, "", "Please try again in 12s.", " Réessayez dans 12 seconde(s)."},
      {429, "", "Please try again in 0.4s.", " Réessayez dans 1 seconde(s)."},
      {429, "", "Slow down.", " Réessayez dans une minute."},
      {429, "", "Please try again in soon", " Réessayez dans une minute."},
      {400, "rate_limit_exceeded", "try again in 3s", " Réessayez dans 3 seconde(s)."},
      {413, "request_too_large", "Request too large", " Réessayez dans une minute."},
  };
  for (const Case& c : cases) {
    GroqError e = fails_with(groq_refusal(c.status, c.code, c.message));
    EXPECT_EQ(e.kind, GroqErrorKind::Quota) << c.message;
    EXPECT_EQ(fmt_groq_error(e), head + c.wait + tail) << c.message;
  }
}

TEST_F(GroqTest, RefusedKeyModelAndOtherStatuses) {
  // 401 with a body that is no JSON: the first 300 characters and "…".
  Scenario auth;
  auth.status = 401;
  auth.content_type = "text/plain";
  // 299 one-byte letters and "é" make 300 characters but 301 bytes. A cut at 300 bytes would split
  // the "é" and leave invalid UTF-8.
  auth.body = std::string(299, 'a') + "é" + std::string(100, 'b');
  GroqError e = fails_with(auth);
  EXPECT_EQ(e.kind, GroqErrorKind::Auth);
  EXPECT_EQ(e.text, std::string(299, 'a') + "é…");
  EXPECT_TRUE(fmt_groq_error(e).starts_with("L'API Groq a refusé la clé (« " + std::string(299, 'a') +
                                            "é… »).\n\nLa clé de Clee.API/API.Groq.env"));
  EXPECT_NE(fmt_groq_error(e).find("https://console.groq.com/keys"), std::string::npos);

  e = fails_with(groq_refusal(403, "", "Forbidden"));
  EXPECT_EQ(e.kind, GroqErrorKind::Auth);

  e = fails_with(groq_refusal(404, "model_not_found", "The model `x` does not exist"));
  EXPECT_EQ(e.kind, GroqErrorKind::Http);
  EXPECT_EQ(
      fmt_groq_error(e),
      "L'API Groq a refusé la demande (code 404 : The model `x` does not exist (le modèle attendu par cette "
      "application est openai/gpt-oss-20b)). Réessayez dans un moment ; si cela persiste, le service est "
      "peut-être "
      "perturbé.");

  Scenario html;
  html.status = 500;
  html.content_type = "text/html";
  // 5000 characters in total; the error keeps the 6 of the tag and 294 more, 300 in all.
  html.body = "<html>" + std::string(4994, 'x');
  e = fails_with(html);
  EXPECT_EQ(e.kind, GroqErrorKind::Http);
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.text, "<html>" + std::string(294, 'x') + "…");
}

TEST_F(GroqTest, TheKeyNeverShowsInAnErrorText) {
  GroqError e =
      fails_with(groq_refusal(400, "invalid_request", std::string("bad header Bearer ") + kKey + " here"));
  EXPECT_EQ(e.text, "bad header Bearer *** here");
  e = fails_with(groq_refusal(401, "invalid_api_key", std::string("Invalid API Key ") + kKey));
  EXPECT_EQ(fmt_groq_error(e).find(kKey), std::string::npos);
  EXPECT_NE(fmt_groq_error(e).find("Invalid API Key ***"), std::string::npos);
  Scenario plain;
  // No status is set, so the failure comes from the body, which isn't JSON; the part of it that is
  // quoted must be redacted as well.
  plain.body = std::string("<p>") + kKey;
  e = fails_with(plain);
  EXPECT_EQ(e.kind, GroqErrorKind::Reponse);
  EXPECT_EQ(e.text.find(kKey), std::string::npos);
  // An empty key must leave the text as it is: an empty search string matches at each position.
  EXPECT_EQ(redact_groq_key("abc", ""), "abc");
  EXPECT_EQ(redact_groq_key("kk-kk", "kk"), "***-***");
}

TEST_F(GroqTest, AnswersThatCannotServe) {
  Scenario none;
  none.body = R"({"choices":[]})";
  GroqError e = fails_with(none);
  EXPECT_EQ(e.kind, GroqErrorKind::Reponse);
  EXPECT_EQ(fmt_groq_error(e), "Réponse de l'API Groq illisible : aucun choix dans la réponse");

  Scenario garbage;
  // An unreadable body is quoted up to 200 characters, not 300: the tag's 6 and 194 more.
  garbage.body = "<html>" + std::string(300, 'z');
  e = fails_with(garbage);
  EXPECT_EQ(e.kind, GroqErrorKind::Reponse);
  const auto sep = e.text.find(" — corps reçu : ");
  ASSERT_NE(sep, std::string::npos);
  EXPECT_GT(sep, 0u);
  EXPECT_EQ(e.text.substr(sep + std::string(" — corps reçu : ").size()),
            "<html>" + std::string(194, 'z') + "…");

  Scenario twice;
  // A lenient parser would silently keep one of the two values; here the repeated field is an
  // error.
  twice.body = R"({"choices":[{"message":{"content":"a","content":"b"}}]})";
  e = fails_with(twice);
  EXPECT_EQ(e.kind, GroqErrorKind::Reponse);
  EXPECT_NE(e.text.find("duplicate field `content`"), std::string::npos);

  // A NUL byte after the answer, and what follows it, are not taken for the end of the text.
  Scenario trailer;
  // Adding '\0' as a char keeps it in the std::string, whereas inside the literal it would end the
  // text there. The JSON before it is 42 bytes long, so the byte at index 42 is the NUL named in
  // the message.
  trailer.body = std::string(R"({"choices":[{"message":{"content":"ok"}}]})") + '\0' + R"({"evil":true})";
  e = fails_with(trailer);
  EXPECT_EQ(e.kind, GroqErrorKind::Reponse);
  EXPECT_TRUE(fmt_groq_error(e).starts_with(
      "Réponse de l'API Groq illisible : syntax error at byte 42: unexpected content after the value, near "
      "«<U+0000>{\"evil\":true}» — corps reçu : "))
      << fmt_groq_error(e);
  // A raw NUL left in the text would cut it short for code that reads C strings.
  EXPECT_EQ(e.text.find('\0'), std::string::npos);
  EXPECT_TRUE(e.text.ends_with("— corps reçu : {\"choices\":[{\"message\":{\"content\":\"ok\"}}]} {\"evil\":true}"))
      << e.text;

  // Blank content with a long reasoning: one "[groq]" line, then ReponseVide.
  ::testing::internal::CaptureStdout();
  // The printed line shows the first 160 of the 200 reasoning characters.
  e = fails_with(groq_answer("  \n ", "length", std::string(200, 'r')));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(e.kind, GroqErrorKind::ReponseVide);
  EXPECT_EQ(out, "[groq] réponse vide (budget épuisé). Début du raisonnement produit : " +
                     std::string(160, 'r') + "…\n");
  ::testing::internal::CaptureStdout();
  // With no content and no reasoning given there is nothing to show, so no line is printed.
  e = fails_with(groq_answer(std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(e.kind, GroqErrorKind::ReponseVide);
}

TEST_F(GroqTest, TrimmedTextTruncationNoteAndUsageForms) {
  // Unlike blank text, text cut off by the output budget is still a success: it is trimmed and a
  // note follows it.
  server.queue(nvs::fakes::kGroqService, groq_answer("  Le point A est le plus froid.  \n", "length"));
  auto r = groq_chat(client(), agent_request());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "Le point A est le plus froid.\n\n[réponse tronquée : budget de sortie atteint]");

  // Usage may be missing or null; both give an empty optional rather than zero counts.
  for (const char* body : {R"({"choices":[{"message":{"content":"ok"}}]})",
                           R"({"choices":[{"message":{"content":"ok"}}],"usage":null})"}) {
    Scenario s;
    s.body = body;
    server.queue(nvs::fakes::kGroqService, s);
    auto u = groq_chat(client(), agent_request());
    ASSERT_TRUE(u.ok());
    EXPECT_FALSE(u->usage.has_value());
  }
  // Once usage is an object, the counts it lacks read as 0 and unknown fields such as extra are
  // ignored.
  Scenario partial;
  partial.body =
      R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"extra":1}})";
  server.queue(nvs::fakes::kGroqService, partial);
  auto p = groq_chat(client(), agent_request());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->usage.has_value());
  EXPECT_EQ(p->usage->prompt_tokens, 5u);
  EXPECT_EQ(p->usage->total_tokens, 0u);
}

// The request carries the key, so following the redirect could hand it to another server. The 302
// must be reported as a failure, and the second server's list, asked for with no service filter,
// must stay empty.
TEST_F(GroqTest, ARedirectIsAFailureAndItsTargetReceivesNothing) {
  FakeServer elsewhere;
  nvs::fakes::add_groq_service(elsewhere);
  ASSERT_TRUE(elsewhere.start());
  Scenario redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", elsewhere.base_url() + "/openai/v1/chat/completions"}};
  GroqError e = fails_with(redirect);
  EXPECT_EQ(e.kind, GroqErrorKind::Reponse);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(GroqTest, TransportFailuresAndMissingKey) {
  // Plain http to a host that is not this machine: refused before any connection.
  auto refused = groq_chat(client("http://api.groq.invalid"), agent_request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, GroqErrorKind::Network);
  EXPECT_TRUE(fmt_groq_error(refused.error()).starts_with("L'API Groq est injoignable ("));

  // The address is read while the server runs; after stop() nothing should answer there.
  const std::string base = server.base_url();
  server.stop();
  auto down = groq_chat(client(base), agent_request());
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind, GroqErrorKind::Network);
  EXPECT_TRUE(fmt_groq_error(down.error()).ends_with("). Vérifiez la connexion Internet."));
  EXPECT_EQ(fmt_groq_error(down.error()).find(kKey), std::string::npos);

  // The key arrives as a Result, so a failure to load it reaches the user as the second paragraph
  // of the message.
  auto missing =
      new_groq_client(nvs::Result<std::string, std::string>(nvs::err(std::string("Créez le fichier …"))));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(fmt_groq_error(missing.error()), "Aucune clé d'API Groq n'est configurée.\n\nCréez le fichier …");
}

// The same server and key are used twice; what differs is the third argument, the CA certificate.
// Without it the TLS handshake fails before any HTTP is exchanged, so the server's count stays at
// the one request of the first client.
TEST(GroqOverHttps, TrustsTheCaHandedToTheClientOnly) {
  nvs::testing::TestCa ca;
  FakeServer tls_server;
  tls_server.use_tls(ca.cert, ca.key);
  nvs::fakes::add_groq_service(tls_server);
  ASSERT_TRUE(tls_server.start());
  ASSERT_TRUE(tls_server.base_url().starts_with("https://"));
  ChatRequest req;
  req.model = "openai/gpt-oss-20b";
  req.messages = {{"user", std::string("Bonjour")}};
  req.max_tokens = 10;

  auto trusted = new_groq_client(std::string(kKey), tls_server.base_url(), ca.pem);
  ASSERT_TRUE(trusted.ok());
  auto reply = groq_chat(*trusted, req);
  ASSERT_TRUE(reply.ok()) << fmt_groq_error(reply.error());
  EXPECT_EQ(reply->text, "Réponse de test.");

  auto untrusted = groq_chat(*new_groq_client(std::string(kKey), tls_server.base_url()), req);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, GroqErrorKind::Network);
  EXPECT_EQ(tls_server.requests().size(), 1u);
}

TEST(GroqText, TruncateCharsCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("éèà", 2), "éè…");
  // A text of exactly the limit gets no "…".
  EXPECT_EQ(truncate_chars("éèà", 3), "éèà");
  EXPECT_EQ(truncate_chars("", 0), "");
  // The text ".5" reads as 0.5 and rounds up to 1. "1.2.3" isn't a number, so the wait falls back
  // to a minute, and 59.01 gives 60 seconds rather than the minute wording.
  EXPECT_EQ(quota_wait_text("try again in .5s"), " Réessayez dans 1 seconde(s).");
  EXPECT_EQ(quota_wait_text("try again in 1.2.3s"), " Réessayez dans une minute.");
  EXPECT_EQ(quota_wait_text("try again in 59.01s"), " Réessayez dans 60 seconde(s).");
}

}  // namespace
