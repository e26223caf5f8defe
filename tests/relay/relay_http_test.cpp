// Relayed Infoclimat requests: the remote command, the journal line and the classification of
// curl's answer, through a real sshd to a fake server on loopback.

#include "relay/relay_http.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/utf8.h"
#include "fakes/fake_ign.h"
#include "support/with_sshd.h"

namespace nvs::relay {
namespace {

using Kind = InfoclimatError::Kind;

// The status here is the exit code of the remote command. The HTTP status travels inside the
// output, after the marker.
SshCommandOutput curl_out(std::string out, std::uint32_t status = 0, std::string err_text = {}) {
  return SshCommandOutput{status, std::move(out), std::move(err_text)};
}

TEST(RelayAnswerTest, StatusMarkerAndBody) {
  // The body ends in CR LF LF. The last line feed goes, and what remains ends in a line feed, so
  // the carriage return before it stays.
  auto ok = classify_relay_answer(curl_out("{\"a\":1}\r\n\n__HTTP_STATUS__:200"), "k");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"a\":1}\r\n");  // one line feed, then one carriage return, removed
  // Only the last marker counts.
  auto twice = classify_relay_answer(curl_out("x __HTTP_STATUS__:500 y\n__HTTP_STATUS__: +200 \n"), "k");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, "x __HTTP_STATUS__:500 y");
  // "000" (no answer at all) is status 0.
  auto zero = classify_relay_answer(curl_out("\n__HTTP_STATUS__:000"), "k");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, Kind::Http);
  EXPECT_EQ(zero.error().status, 0);
}

TEST(RelayAnswerTest, Failures) {
  struct Case {
    SshCommandOutput out;
    Kind kind;
    std::string text;
  };
  // A missing marker is an error even with exit code 0. 65536 is one more than 16 bits can hold.
  // The UTF-8 offset counts from zero, so the bad byte after "ab" is at 2. With exit code 28 the
  // marker is not looked for: stderr comes first, then the partial output, with the key masked.
  const Case cases[] = {
      {curl_out("", 0), Kind::SshRelay, "Réponse curl inattendue : marqueur de statut HTTP manquant."},
      {curl_out("\n__HTTP_STATUS__:2x0"), Kind::SshRelay, "Code HTTP invalide renvoyé par curl (2x0) : chiffre invalide"},
      {curl_out("\n__HTTP_STATUS__:65536"), Kind::SshRelay,
       "Code HTTP invalide renvoyé par curl (65536) : nombre trop grand"},
      {curl_out("\n__HTTP_STATUS__:"), Kind::SshRelay, "Code HTTP invalide renvoyé par curl () : nombre vide"},
      {curl_out("ab\xff\n__HTTP_STATUS__:200"), Kind::Json,
       "Réponse du relai SSH non-UTF8 : séquence UTF-8 invalide à l'octet 2."},
      {curl_out("partiel", 28, "curl: (28) Operation timed out for https://h/?token=SECRET&a=1\n"), Kind::SshRelay,
       "Échec de curl sur le serveur distant (code 28) : curl: (28) Operation timed out for https://h/?token=***&a=1\n\n"
       "partiel"},
  };
  for (const auto& c : cases) {
    const auto r = classify_relay_answer(c.out, "SECRET");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(RelayAnswerTest, RefusalsBecomeAuthAndOtherStatusesHttp) {
  // A refusal in the body wins over the status: this answer is 200 and still becomes Auth.
  const auto refused = classify_relay_answer(curl_out("{\"error\":\"invalid token\"}\n__HTTP_STATUS__:200"), "CLE-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Auth);
  EXPECT_TRUE(refused.error().text.ends_with("« {\"error\":\"invalid token\"} »"));

  // Here the body has no refusal marker, so 403 alone gives Auth. The server echoes the key, which
  // must not reach the error text.
  const auto forbidden = classify_relay_answer(curl_out("echo SECRET\n__HTTP_STATUS__:403"), "SECRET");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind, Kind::Auth);
  EXPECT_EQ(forbidden.error().text.find("SECRET"), std::string::npos);
}

TEST(RelayCommandTest, JournalPrefixOnlyForAValidIdentity) {
  SshRelaySettings s;
  // Mixed-case digits and the highest colour, 7, are both valid.
  s.identite = AppareilIdentite{"0123456789abcDEF", "Poste é", 7};
  // Base64 keeps the blank and the accent of the name out of the line, so its four fields stay
  // separated by single blanks. The final ";" lets curl run even if the journal could not be
  // written.
  EXPECT_EQ(relay_journal_prefix(s),
            "mkdir -p \"$HOME\"/nvs-relais/journal && printf '%s %s %s %s\\n' \"$(date +%s)\" '0123456789abcDEF' '7' "
            "'UG9zdGUgw6k=' >> \"$HOME\"/nvs-relais/journal/appels.log; ");
  // Each quote in the URL closes the quoted string, adds an escaped quote and opens the string
  // again, so the shell passes the URL on unchanged.
  EXPECT_EQ(relay_http_command(s, "https://h/?a='b'"),
            relay_journal_prefix(s) + "curl -s -S -w \"\\n__HTTP_STATUS__:%{http_code}\" -m 60 'https://h/?a='\\''b'\\'''");
  // Ids of 15 and 17 digits, one with a "g", and colour 8 each give an empty prefix: the journal
  // is skipped.
  for (const auto& bad : {AppareilIdentite{"0123456789abcde", "n", 1}, AppareilIdentite{"0123456789abcdef0", "n", 1},
                          AppareilIdentite{"0123456789abcdeg", "n", 1}, AppareilIdentite{"0123456789abcdef", "n", 8}}) {
    s.identite = bad;
    EXPECT_EQ(relay_journal_prefix(s), "") << bad.id << " " << int(bad.couleur);
  }
  s.identite.reset();
  EXPECT_EQ(relay_journal_prefix(s), "");
}

class RelayHttpTest : public nvs::testing::WithSshd<::testing::Test> {
 protected:
  // The remote shell needs curl, mkdir and date, and this path is where it looks for them.
  void SetUp() override { sshd_->set_command_path("/usr/bin:/bin"); }

  SshRelaySettings settings() const {
    SshRelaySettings s = sshd_settings();
    // 50 letters, so that the cut to 40 shows in the journal line.
    s.identite = AppareilIdentite{"00ff00ff00ff00ff", std::string(50, 'n'), 3};
    return s;
  }
  std::filesystem::path journal() const { return sshd_home() / "nvs-relais" / "journal" / "appels.log"; }

  // Plays the Infoclimat server: it gives the pushed replies and records the requests it receives.
  fakes::FakeIgn infoclimat_;
};

TEST_F(RelayHttpTest, BodyStatusQuoteAndJournalLine) {
  // The whole file is later compared as one line, so an earlier journal must not remain.
  std::filesystem::remove(journal());
  infoclimat_.push_reply({200, "{\"hourly\":{}}", "application/json"});
  // The "&" and the apostrophe would break an unquoted command; the query must reach the server
  // exactly as written here.
  const std::string url = infoclimat_.base_url() + "/opendata/?version=2&token=CLE&nom=l'abri";
  const auto r = relay_http_get(settings(), url, "CLE");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "{\"hourly\":{}}");
  ASSERT_EQ(infoclimat_.request_count(), 1u);
  EXPECT_EQ(infoclimat_.requests()[0].path, "/opendata/");
  EXPECT_EQ(infoclimat_.requests()[0].query, "version=2&token=CLE&nom=l'abri");

  // "<epoch> <id> <colour> <base64 of the name cut to 40>"
  const std::string line = testing::read_file(journal());
  ASSERT_FALSE(line.empty());
  const auto space = line.find(' ');
  const long long epoch = std::stoll(line.substr(0, space));
  EXPECT_NEAR(static_cast<double>(epoch), static_cast<double>(std::time(nullptr)), 120.0);
  // 40 letters are 13 groups of three and one left over: 13 times "bm5u", then "bg==".
  EXPECT_EQ(line.substr(space), " 00ff00ff00ff00ff 3 bm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubg==\n");
}

TEST_F(RelayHttpTest, ErrorAnswersKeepTheKeyOut) {
  const std::string key = "K3y/secret";
  std::string long_body = "erreur " + key + " ";
  while (long_body.size() < 1000) long_body += "abcdefghij";
  infoclimat_.push_reply({404, long_body, "text/plain"});
  // The URL carries the key percent-encoded, while the body echoes it as written.
  const std::string url = infoclimat_.base_url() + "/opendata/?token=K3y%2Fsecret";
  const auto missing = relay_http_get(settings(), url, key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Http);
  EXPECT_EQ(missing.error().status, 404);
  const std::string masked = "erreur *** " + long_body.substr(std::string("erreur " + key + " ").size());
  EXPECT_EQ(utf8::char_count(missing.error().body), 300u);
  // The key is masked before the cut. Cutting first would leave 293 characters, since "***" is 7
  // shorter than the 10-character key.
  EXPECT_EQ(missing.error().body, masked.substr(0, 300));

  infoclimat_.push_reply({200, "Invalid token", "text/plain"});
  const auto refused = relay_http_get(settings(), url, key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Auth);
}

TEST_F(RelayHttpTest, ShellWithoutCurlIsAFailureNotASuccess) {
  // A PATH holding what the journal needs but no curl.
  const auto bin = sshd_->dir() / "nocurl";
  std::filesystem::create_directories(bin);
  // The journal part has to succeed, so that the missing curl is the only thing that can fail.
  for (const char* tool : {"mkdir", "date", "cat", "id"}) {
    std::error_code ec;
    std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, bin / tool, ec);
    if (ec) std::filesystem::create_symlink(std::filesystem::path("/bin") / tool, bin / tool, ec);
  }
  sshd_->set_command_path(bin.string());
  const auto r = relay_http_get(settings(), infoclimat_.base_url() + "/opendata/?token=CLE", "CLE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::SshRelay);
  // 127 is the shell's exit code for a command it cannot find. It comes through because curl is
  // the last command, after the journal.
  EXPECT_EQ(r.error().display().rfind("Relai SSH Infoclimat : Échec de curl sur le serveur distant (code 127) : ", 0), 0u)
      << r.error().display();
  EXPECT_NE(r.error().display().find("curl"), std::string::npos);
  EXPECT_EQ(infoclimat_.request_count(), 0u);
}

TEST_F(RelayHttpTest, SshFailuresAreRelayErrors) {
  auto s = settings();
  // Without a trusted host key the connection stops before a command runs, and the message shows
  // the fingerprint the server presented.
  s.trusted_host_key.reset();
  const auto r = relay_http_get(s, infoclimat_.base_url() + "/opendata/?token=CLE", "CLE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::SshRelay);
  EXPECT_EQ(r.error().display().rfind("Relai SSH Infoclimat : Serveur SSH pas encore reconnu (empreinte SHA256:", 0), 0u);
}

}  // namespace
}  // namespace nvs::relay
