// The SSH command client against a real OpenSSH server on loopback.

#include "relay/ssh_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/helpers.h"
#include "support/with_sshd.h"

namespace nvs::relay {
namespace {

using testing::SshdServer;

using SshClientTest = testing::WithSshd<::testing::Test>;

// With no trusted key in the settings, the client must stop once it has the server's key and hand
// back the fingerprint for the user to confirm. The server's log then shows how far the exchange
// went.
TEST_F(SshClientTest, UnknownServerIsRefusedWithItsFingerprintBeforeAnyAuthentication) {
  auto settings = sshd_settings();
  settings.trusted_host_key.reset();
  // The log keeps growing, so its length is noted first and the checks below look only at what
  // came after.
  const std::string before = sshd_->log();
  const auto r = run_ssh_command(settings, "echo never");
  ASSERT_FALSE(r);
  const std::string fingerprint = sshd_->host_fingerprint();
  // 7 characters of prefix and 43 of digest. Checking the size first keeps an empty or cut
  // fingerprint from matching an equally wrong one in the error.
  ASSERT_EQ(fingerprint.size(), 50u);
  EXPECT_EQ(r.error().kind, SshRelayError::Kind::UntrustedHostKey);
  EXPECT_EQ(r.error().fingerprint, fingerprint);
  EXPECT_EQ(r.error().display(), "Serveur SSH pas encore reconnu (empreinte " + fingerprint +
                                     "). Ouvrez Paramètres → Relai serveur (SSH), testez la connexion et confirmez "
                                     "l'empreinte.");
  // The connection's end is logged; no authentication request ever was.
  ASSERT_TRUE(sshd_->wait_for_log("Connection closed by") || sshd_->wait_for_log("Disconnected from"));
  const std::string log = sshd_->log().substr(before.size());
  EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
  EXPECT_EQ(log.find(settings.user + " service"), std::string::npos) << log;
}

TEST_F(SshClientTest, ChangedKeyNamesTheTrustedFingerprintThenTheReceivedOne) {
  auto settings = sshd_settings();
  // Well formed, at 7 + 43 = 50 characters, so the refusal comes from the difference between the
  // keys and not from the form of the text.
  const std::string old_key = "SHA256:" + std::string(43, 'A');
  settings.trusted_host_key = old_key;
  const auto r = run_ssh_command(settings, "echo never");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SshRelayError::Kind::ChangedHostKey);
  EXPECT_EQ(r.error().display(), "La clé du serveur SSH a changé : attendue " + old_key + ", reçue " +
                                     sshd_->host_fingerprint() +
                                     ". Connexion refusée, aucun identifiant n'a été envoyé. Si le serveur n'a pas "
                                     "été réinstallé, quelqu'un intercepte peut-être la connexion.");
}

TEST_F(SshClientTest, RunsOneCommandAndCollectsBothStreamsAndTheExitStatus) {
  // A command that ends with 7 is still a successful call: the status is part of the answer, and
  // an error is kept for failures of the exchange itself.
  const auto r = run_ssh_command(sshd_settings(), "echo hi; echo oops >&2; exit 7");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_status, 7u);
  EXPECT_EQ(r->stdout_bytes, "hi\n");
  EXPECT_EQ(r->stderr_bytes, "oops\n");

  // The remote shell parses the quotes, so the inner script reaches sh as one argument and its
  // status comes back through the outer shell.
  const auto sh = run_ssh_command(sshd_settings(), "sh -c 'echo hi; exit 7'");
  ASSERT_TRUE(sh) << sh.error().display();
  EXPECT_EQ(sh->exit_status, 7u);
  EXPECT_EQ(sh->stdout_bytes, "hi\n");
}

TEST_F(SshClientTest, ExitStatusSentAfterTheEndOfOutputStillCounts) {
  // Both output pipes close first, so the server sends its end-of-data a second before the status.
  const auto r = run_ssh_command(sshd_settings(), "echo avant; exec >/dev/null 2>&1; sleep 1; exit 5");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_bytes, "avant\n");
  // A client that stopped reading at the end of the data would miss this status; it has to keep
  // reading until the status arrives.
  EXPECT_EQ(r->exit_status, 5u);
}

// The sshd log lines about the first connection authenticated after `before` (a log size), once
// sshd has logged that connection's end.
std::string log_of_one_connection(const SshdServer& sshd, std::size_t before) {
  // Declared outside the loop so that, when the wait runs out, the lines found so far are still
  // returned and can be shown in the failure message.
  std::string lines;
  // sshd writes its log on its own schedule, so the text is read again up to 200 times, 50 ms
  // apart, about ten seconds in all.
  for (int i = 0; i < 200; ++i) {
    const std::string part = sshd.log().substr(before);
    constexpr std::string_view kAccepted = " from 127.0.0.1 port ";
    // If the inner search finds nothing it gives npos, and a search starting there finds nothing
    // either, so the nested call needs no check of its own.
    const auto from = part.find(kAccepted, part.find("Accepted publickey for "));
    if (part.find("Accepted publickey for ") != std::string::npos && from != std::string::npos) {
      const auto start = from + kAccepted.size();
      const std::string port = " port " + part.substr(start, part.find(' ', start) - start);
      // Each pass scans the whole part again, so lines kept from the previous pass would appear
      // twice.
      lines.clear();
      // The port must be followed by the end of the line, a colon or a space. Otherwise " port
      // 5123" would also pick up the lines of " port 51234".
      for (std::string_view line : text_lines(part))
        if (line.ends_with(port) || line.find(port + ":") != std::string_view::npos ||
            line.find(port + " ") != std::string_view::npos)
          lines += std::string(line) + "\n";
      // sshd words the end of a connection in several ways. Accepting all three here lets the
      // caller tell a proper disconnect from a bare close.
      if (lines.find("Disconnected from") != std::string::npos ||
          lines.find("Connection closed by") != std::string::npos ||
          lines.find("Connection reset by") != std::string::npos)
        return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return lines;
}

TEST_F(SshClientTest, EachExchangeEndsWithADisconnectByApplication) {
  // sshd logs the reason code of a disconnect message it receives, and a bare close otherwise.
  for (const char* command : {"echo fin", "head -c 101 /dev/zero"}) {
    // The first command ends normally; the second sends 101 bytes against a cap of 100, so the
    // client breaks off by itself. Both ways out must send the disconnect message.
    const std::size_t before = sshd_->log().size();
    (void)run_ssh_command(sshd_settings(), command, 100);
    const std::string log = log_of_one_connection(*sshd_, before);
    EXPECT_NE(log.find("Received disconnect from 127.0.0.1 port "), std::string::npos) << command << "\n" << log;
    // 11 is the SSH reason code for a disconnect by the application.
    EXPECT_NE(log.find(":11: "), std::string::npos) << command << "\n" << log;
    EXPECT_EQ(log.find("Connection closed by"), std::string::npos) << command << "\n" << log;
  }
}

TEST_F(SshClientTest, LargeOutputArrivesWhole) {
  // Well past the channel's first window, so the window must be grown while reading.
  const auto r = run_ssh_command(sshd_settings(), "head -c 3000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_status, 0u);
  // The whole text is compared, not just its length, so lost, repeated or misplaced blocks would
  // show. tr turns the zero bytes into "x" for that purpose.
  EXPECT_EQ(r->stdout_bytes, std::string(3000000, 'x'));
}

TEST_F(SshClientTest, OutputCapAllowsExactlyTheCap) {
  // The cap is inclusive: 100 bytes pass with a cap of 100, and the 101st makes the call fail
  // without returning the partial output.
  const auto exact = run_ssh_command(sshd_settings(), "head -c 100 /dev/zero", 100);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->stdout_bytes.size(), 100u);

  const auto over = run_ssh_command(sshd_settings(), "head -c 101 /dev/zero", 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "Réponse du serveur distant trop volumineuse (plus de 100 octets).");

  // The error stream is held to the cap too; here standard output stays empty, so stderr alone
  // goes over.
  const auto err_over = run_ssh_command(sshd_settings(), "head -c 101 /dev/zero >&2", 100);
  ASSERT_FALSE(err_over);
  EXPECT_EQ(err_over.error().display(), "Réponse du serveur distant trop volumineuse (plus de 100 octets).");
}

TEST_F(SshClientTest, KeyFileFailuresAndRefusals) {
  const auto locked = sshd_->make_client_key("locked_rsa", "rsa", "bonne phrase", true);
  ASSERT_FALSE(locked.empty());
  // RSA key with its passphrase: signs with rsa-sha2-256 and gets in.
  const auto ok = run_ssh_command(sshd_settings(locked, "bonne phrase"), "echo in");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->stdout_bytes, "in\n");
  // The client may have its answer before sshd has written this line, so the searches below wait
  // for it first.
  ASSERT_TRUE(sshd_->wait_for_log("Accepted publickey for " + SshdServer::current_user()));
  EXPECT_NE(sshd_->log().find("authenticated 1 pkalg rsa-sha2-256"), std::string::npos);
  // Neither the SHA-512 variant nor the old ssh-rsa signature may even be tried, since a rejected
  // attempt would also leave a trace in the log.
  EXPECT_EQ(sshd_->log().find("public key rsa-sha2-512"), std::string::npos);
  EXPECT_EQ(sshd_->log().find("public key ssh-rsa"), std::string::npos);

  const auto wrong = run_ssh_command(sshd_settings(locked, "mauvaise phrase"), "echo in");
  ASSERT_FALSE(wrong);
  // rfind with position 0 tests for a beginning only. The reason after the colon is left open,
  // because this test does not fix its wording.
  EXPECT_EQ(wrong.error().display().rfind("Impossible de charger ou déchiffrer la clé privée SSH (" + locked.string() +
                                              ") : ",
                                          0),
            0u)
      << wrong.error().display();
  // The error is shown to the user, so it must not repeat the passphrase that was tried.
  EXPECT_EQ(wrong.error().display().find("mauvaise phrase"), std::string::npos);

  const auto missing = run_ssh_command(sshd_settings(sshd_->dir() / "absente"), "echo in");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("Impossible de charger ou déchiffrer la clé privée SSH ("), std::string::npos);

  // This key loads without trouble but was made with false as the last argument, where the
  // accepted RSA key had true. The refusal therefore comes from the server, not from reading the
  // file.
  const auto stranger = sshd_->make_client_key("stranger_ed25519", "ed25519", "", false);
  const auto refused = run_ssh_command(sshd_settings(stranger), "echo in");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Authentification SSH refusée : clé publique rejetée par le serveur pour « " +
                                           SshdServer::current_user() + " ».");
}

TEST_F(SshClientTest, PasswordAuthentication) {
  // Reads the files afresh at each call, so the same function gives the state before the server
  // starts and after the logins.
  const auto account_files = [] {
    return testing::read_file("/etc/passwd") + testing::read_file("/etc/shadow") + testing::read_file("/etc/group");
  };
  const std::string files_before = account_files();
  std::string why;
  // A null server means the password account could not be set up here; why then holds the reason,
  // and the test is skipped instead of failing.
  const auto server = SshdServer::start_with_password_account(why);
  if (server == nullptr) GTEST_SKIP() << "password login not tried: " << why;
  // These settings describe the fixture's own server. Port, host key, user and authentication are
  // then pointed at the second server; forgetting the host key would end the call before any
  // password was sent.
  auto settings = sshd_settings();
  settings.port = server->port();
  settings.trusted_host_key = server->host_fingerprint();
  settings.user = SshdServer::kPasswordUser;
  settings.auth = SshPasswordAuth{server->password()};
  // The two commands show which account the session runs under and that its home folder is the one
  // the server gave it.
  const auto ok = run_ssh_command(settings, "id -un; echo \"$HOME\"");
  ASSERT_TRUE(ok) << ok.error().display() << server->log();
  EXPECT_EQ(ok->stdout_bytes,
            std::string(SshdServer::kPasswordUser) + "\n" + server->home_of(SshdServer::kPasswordUser).string() + "\n");

  settings.auth = SshPasswordAuth{server->password() + "x"};
  const auto refused = run_ssh_command(settings, "echo in");
  ASSERT_FALSE(refused);
  // The user name is written out here and in the log check below, so a change to kPasswordUser
  // must be carried over to both.
  EXPECT_EQ(refused.error().display(),
            "Authentification SSH refusée : mot de passe incorrect pour l'utilisateur « nvsrelaistest ».");
  EXPECT_TRUE(server->wait_for_log("userauth-request for user nvsrelaistest"));
  // The account lived only in the server's own view of the account files.
  EXPECT_EQ(account_files(), files_before);
}

TEST_F(SshClientTest, BadHostTextsAreRefusedBeforeConnecting) {
  // A user part, an extra option, nothing at all and a tab. Each must be refused on its text
  // alone, and the error quotes it unchanged.
  for (const std::string host : {"root@127.0.0.1", "127.0.0.1 -p 22", "", "exa\tmple"}) {
    auto settings = sshd_settings();
    settings.host = host;
    const auto r = run_ssh_command(settings, "echo never");
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().display(), "Adresse du serveur SSH invalide : « " + host + " ».");
  }
}

TEST_F(SshClientTest, SilenceDuringTheCommandHitsTheMessageDeadline) {
  SshDeadlines quick;
  // Only this deadline is shortened. The command stays silent for 5 seconds against a limit of 1,
  // and the error text takes its number from this value.
  quick.message = std::chrono::seconds(1);
  const auto r = run_ssh_command(sshd_settings(), "sleep 5", std::nullopt, quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Délai d'exécution dépassé (1s) sur le serveur distant.");
}

TEST_F(SshClientTest, TheMessageDeadlineStartsAnewWithEveryMessage) {
  SshDeadlines quick;
  quick.message = std::chrono::seconds(5);
  // Longer than the deadline in all, never silent for that long. The first line comes at once and
  // every pause is well under the deadline, so a slow shell start on a loaded machine still fits.
  const auto r = run_ssh_command(sshd_settings(), "echo a; sleep 2; echo b; sleep 2; echo c; sleep 2; echo d",
                                 std::nullopt, quick);
  ASSERT_TRUE(r) << r.error().display();
  // The three pauses add up to 6 seconds against a deadline of 5, so a limit on the whole command
  // would have cut off the last line.
  EXPECT_EQ(r->stdout_bytes, "a\nb\nc\nd\n");
}

TEST_F(SshClientTest, TwoCallsAtOnceEachGetTheirOwnAnswer) {
  // Both start as failures, so a thread that never stored its answer is caught by the checks
  // below.
  Result<SshCommandOutput, SshRelayError> first = err(SshRelayError::failed("pas lancé"));
  Result<SshCommandOutput, SshRelayError> second = err(SshRelayError::failed("pas lancé"));
  // Each thread writes only its own result. The two commands differ in text, stream and status, so
  // an answer delivered to the wrong call would show.
  std::thread a([&] { first = run_ssh_command(sshd_settings(), "sleep 0.5; echo un; exit 1"); });
  std::thread b([&] { second = run_ssh_command(sshd_settings(), "sleep 0.5; echo deux >&2; exit 2"); });
  // Both threads must have ended before the results are read; the join also makes their writes
  // visible here.
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(first->stdout_bytes, "un\n");
  EXPECT_EQ(first->exit_status, 1u);
  EXPECT_EQ(second->stderr_bytes, "deux\n");
  EXPECT_EQ(second->exit_status, 2u);
}

TEST(SshClientUnreachable, NothingListeningGivesTheConnectText) {
  SshRelaySettings s;
  s.host = "127.0.0.1";
  s.port = testing::unused_loopback_port();
  s.user = "personne";
  // A password needs no key file, so the only thing that can fail is the connection. No trusted
  // key is set either, as no server key is ever received.
  s.auth = SshPasswordAuth{"x"};
  const auto r = run_ssh_command(s, "true");
  ASSERT_FALSE(r);
  const std::string prefix = "Impossible de joindre le serveur SSH 127.0.0.1:" + std::to_string(s.port) + ": ";
  EXPECT_EQ(r.error().display().rfind(prefix, 0), 0u) << r.error().display();
  // The system's own reason must follow the prefix. Its wording varies, so only its presence is
  // checked.
  EXPECT_GT(r.error().display().size(), prefix.size());
}

TEST(SshClientUnreachable, SilentListenerHitsTheConnectDeadline) {
  // Must live until the call returns, or the port would close and the connection would fail at
  // once instead of timing out.
  testing::SilentListener silent;
  SshRelaySettings s;
  s.host = "127.0.0.1";
  s.port = silent.port();
  s.user = "personne";
  s.auth = SshPasswordAuth{"x"};
  // No deadlines are passed, so the default of 10 seconds applies and this test takes about that
  // long.
  const auto r = run_ssh_command(s, "true");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Délai d'attente dépassé (10s) lors de la connexion SSH à 127.0.0.1:" + std::to_string(s.port));
}

}  // namespace
}  // namespace nvs::relay
