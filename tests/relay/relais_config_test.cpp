// Signed relay configuration: the framed remote answer, the acceptance order, replay and expiry,
// the stored status, and the throttled trigger against a real sshd with a test signing key.

#include "relay/relais_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "crypto/signature_maj.h"
#include "relay_fixture.h"
#include "support/test_signer.h"
#include "support/with_sshd.h"

namespace nvs::relay {
namespace {

using nvs::testing::TestSigner;

// The config.sig text for `content`.
std::string sig_file(const TestSigner& signer, std::string_view content) {
  // The signature is made over the message derived from this exact content, so even one added
  // blank needs a new signature file.
  const std::string sig = signer.sign(crypto::relais_config_signed_message(content));
  // The key_id must equal the name in the fixture's key table, or the verifier cannot find the
  // public key.
  return "{\"format\":1,\"key_id\":\"test-key-01\",\"signature\":\"" +
         crypto::base64_encode(std::string_view(sig)) + "\"}\n";
}

// The extra text goes in just before the closing brace, so it has to start with its own comma.
std::string config_json(std::uint64_t serial, std::string_view extra = "") {
  return "{\"format\":1,\"serial\":" + std::to_string(serial) +
         ",\"emis_le\":\"2026-03-01\",\"serveur\":\"relais-1\"" + std::string(extra) + "}";
}

// The text must be valid RFC 3339, since the parsed value is used without a check.
UtcInstant at(std::string_view rfc3339) { return *parse_utc_rfc3339(rfc3339); }

// Gives the tests a throwaway signing key and a table that knows it, so they can produce pairs
// that really verify.
class RelaisConfigTest : public testing::RelayDbTest {
 protected:
  // Must stay declared before table_, whose initializer reads the public key; members are
  // initialized in declaration order.
  TestSigner signer_;
  crypto::SigningKey table_[1] = {{"test-key-01", signer_.public_key}};

  RelaisConfigFiles signed_pair(const std::string& json) const { return {json, sig_file(signer_, json)}; }
  // Returns what the call wrote to stderr. Acceptance or refusal itself is read back from the
  // settings afterwards.
  std::string accept(const RelaisConfigFiles& files, UtcInstant now) {
    ::testing::internal::CaptureStderr();
    accept_relais_config(*db_, files, now, table_);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(RelaisConfigTest, AcceptedPairIsStoredWithItsLogLineAndStatus) {
  // The 64 upper-case "A" form a valid digest: hexadecimal letters are accepted in either case.
  const std::string json = config_json(7, ",\"extension\":{\"nom\":\"x\",\"version\":\"1\",\"url\":\"https://e/x\","
                                          "\"sha256\":\"" + std::string(64, 'A') + "\"}");
  // The old refusal stored after this line must be emptied by the acceptance, which is checked
  // below.
  const auto pair = signed_pair(json);
  set(kRelaisConfigDernierRefus, "ancien refus");
  // The half second is stored as ".500" with the offset "+00:00"; a whole second is stored without
  // decimals.
  EXPECT_EQ(accept(pair, at("2026-03-10T08:00:00.5Z")),
            "[relais-config] configuration acceptée : serial 7, clé test-key-01\n");
  // The JSON is kept byte for byte, because both the signature and the digest depend on its exact
  // bytes.
  EXPECT_EQ(get(kRelaisConfigJson), json);
  EXPECT_EQ(get(kRelaisConfigSig), pair.sig);
  EXPECT_EQ(get(kRelaisConfigKeyId), "test-key-01");
  EXPECT_EQ(get(kRelaisConfigAccepteeLe), "2026-03-10T08:00:00.500+00:00");
  EXPECT_EQ(get(kRelaisConfigSerial), "7");
  EXPECT_EQ(get(kRelaisConfigSha256), crypto::sha256_hex(std::string_view(json)));
  EXPECT_EQ(get(kRelaisConfigDernierRefus), "");

  // The key table is passed here too, as the status verifies the stored pair again. The emptied
  // refusal text comes out as null, not as an empty string.
  auto status = get_relais_config_status(*db_, at("2026-03-10T09:00:00Z"), table_);
  ASSERT_TRUE(status);
  EXPECT_EQ(Json(*status).dump(),
            R"({"presente":true,"serial":7,"key_id":"test-key-01","acceptee_le":"2026-03-10T08:00:00.500+00:00",)"
            R"("offre_extension":true,"expiree":false,"dernier_refus":null,"dernier_refus_le":null})");
  // The shipped key table does not know the test key: the stored pair no longer counts.
  auto shipped = get_relais_config_status(*db_, at("2026-03-10T09:00:00Z"));
  ASSERT_TRUE(shipped);
  EXPECT_FALSE(shipped->presente);
  EXPECT_FALSE(shipped->serial);
}

// The steps build on one another: serial 5 is accepted first and stays the reference until its
// stored value is spoilt near the end.
TEST_F(RelaisConfigTest, ReplayRules) {
  const auto now = at("2026-03-10T08:00:00Z");
  accept(signed_pair(config_json(5)), now);
  // Lower serial, validly signed.
  EXPECT_EQ(accept(signed_pair(config_json(4)), now),
            "[relais-config] configuration ignorée : rejeu refusé : serial 4 plus ancien que celui déjà accepté (5).\n");
  EXPECT_EQ(get(kRelaisConfigDernierRefus), "rejeu refusé : serial 4 plus ancien que celui déjà accepté (5).");
  EXPECT_EQ(get(kRelaisConfigDernierRefusLe), "2026-03-10T08:00:00+00:00");
  // A refusal records its reason and time but leaves the accepted configuration in place.
  EXPECT_EQ(get(kRelaisConfigSerial), "5");
  // Same serial, content differing only in white space.
  accept(signed_pair(config_json(5) + " "), now);
  // The digest covers raw bytes, so a trailing blank is other content under the same serial,
  // although the JSON means the same.
  EXPECT_EQ(get(kRelaisConfigDernierRefus), "serial 5 déjà accepté avec un autre contenu : refusé.");
  // The pair already held, with the digest stored in upper case: refusal emptied, nothing logged.
  std::string upper = crypto::sha256_hex(std::string_view(config_json(5)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  set(kRelaisConfigSha256, upper);
  // The digests are compared without regard to case, so this counts as the same content. The
  // earlier refusal is cleared even though nothing new is stored.
  EXPECT_EQ(accept(signed_pair(config_json(5)), now), "");
  EXPECT_EQ(get(kRelaisConfigDernierRefus), "");
  // An unreadable stored serial counts as no previous acceptance.
  set(kRelaisConfigSerial, "abc");
  // Serial 2 is below 5 and would be a replay if the stored serial could be read.
  accept(signed_pair(config_json(2)), now);
  EXPECT_EQ(get(kRelaisConfigSerial), "2");
}

TEST_F(RelaisConfigTest, DateOnlyExpiryHoldsThroughTheUtcDay) {
  // The blanks around the date are ignored when it is parsed but stay in the refusal text, which
  // quotes the field as received.
  const auto pair = signed_pair(config_json(1, ",\"expire_le\":\" 2026-03-31 \""));
  // Midnight UTC on 1 April is the first expired instant for 2026-03-31. One second earlier the
  // same pair is accepted, and the recorded refusal does not stand in its way.
  accept(pair, at("2026-04-01T00:00:00Z"));
  EXPECT_EQ(get(kRelaisConfigDernierRefus), "configuration expirée (expire_le =  2026-03-31 ).");
  EXPECT_FALSE(get(kRelaisConfigSerial));
  accept(pair, at("2026-03-31T23:59:59Z"));
  EXPECT_EQ(get(kRelaisConfigSerial), "1");

  // With a time and an offset the expiry is that exact instant: 12:00 at +02:00 is 10:00 UTC.
  EXPECT_EQ(relais_config_expiry("2026-03-31T12:00:00+02:00"), at("2026-03-31T10:00:00Z"));
  EXPECT_FALSE(relais_config_expiry("31/03/2026"));
}

TEST_F(RelaisConfigTest, RefusalReasonsInTheirOrder) {
  const auto now = at("2026-03-10T08:00:00Z");
  struct Case {
    RelaisConfigFiles files;
    std::string reason;
  };
  // One byte over the limit of 65536.
  const std::string big(65537, ' ');
  // Each pair shows which check comes first. The oversized file has a useless signature, yet its
  // size is reported. A bare format 2 is refused for its format, not for its absent fields. The
  // text with a byte order mark gets as far as the expiry date, so the mark is tolerated. The lone
  // 0xFF byte is properly signed, so its encoding is what stops it.
  const Case cases[] = {
      {{big, "x"}, "fichier trop volumineux (plus de 65536 octets)."},
      {{config_json(1), signed_pair(config_json(2)).sig}, ""},  // signature reason from the verifier
      {signed_pair("{\"format\":1,\"serial\":1,\"emis_le\":\"a\",\"serveur\":\"s\",\"extension\":{\"nom\":\"x\","
                   "\"version\":\"1\",\"url\":\"http://e\",\"sha256\":\"" + std::string(64, '0') + "\"}}"),
       "offre d'extension : l'adresse doit commencer par https://."},
      {signed_pair("{\"format\":2}"), "format de configuration inconnu (2) : configuration ignorée."},
      {signed_pair("{\"format\":-1}"), "champ « format » absent ou invalide : configuration ignorée."},
      {signed_pair("\xEF\xBB\xBF" + config_json(1, ",\"expire_le\":\"demain\"")),
       "date d'expiration illisible (« demain »)."},
      {signed_pair("\xff"), "config.json n'est pas du texte UTF-8."},
  };
  // The cases share one database. None may be accepted, or the serial check at the end of the loop
  // would fail for every later case too.
  for (const auto& c : cases) {
    accept(c.files, now);
    auto stored = get(kRelaisConfigDernierRefus);
    ASSERT_TRUE(stored);
    if (c.reason.empty()) {
      // The verifier words this reason itself, so the expected text is taken from it and must be
      // stored unchanged.
      auto expected = crypto::verify_signature_maj(c.files.json, c.files.sig, table_);
      ASSERT_FALSE(expected);
      EXPECT_EQ(*stored, expected.error());
    } else {
      EXPECT_EQ(*stored, c.reason);
    }
    EXPECT_FALSE(get(kRelaisConfigSerial));
  }
  // A stored signature edited by hand: no configuration, the last refusal still answered.
  accept(signed_pair(config_json(3)), now);
  set(kRelaisConfigSig, "{}");
  set(kRelaisConfigDernierRefus, "r");
  // The altered signature makes the whole stored pair count as absent, key and acceptance time
  // included. The refusal has its own setting, so it is still reported.
  auto status = get_relais_config_status(*db_, now, table_);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->presente);
  EXPECT_FALSE(status->key_id);
  EXPECT_FALSE(status->acceptee_le);
  EXPECT_EQ(status->dernier_refus, "r");
}

TEST(RelaisConfigAnswerTest, FramedSizesAndTheirFailures) {
  const std::string tail = ". Nouvel essai dans 10 minutes au plus tôt.";
  // Wraps the reasons that suggest an incompatible server or an absent file. The size refusal
  // among the cases below comes without this wrapping.
  auto w = [&](std::string inner) { return "serveur non compatible ou fichier absent (" + inner + ")" + tail; };
  const std::string full(65536, 'j');
  // Each file is a decimal size, a line feed and then exactly that many bytes. The second header
  // follows the first content with no separator, may carry a plus sign, and 65536 bytes is still
  // allowed.
  auto ok = read_relais_config_answer({0, "65536\n" + full + "+3\nsig", ""});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->json, full);
  EXPECT_EQ(ok->sig, "sig");
  struct Case {
    SshCommandOutput out;
    std::string reason;
  };
  // When both files are absent, config.json is the one named. 32 digits before the line feed are
  // too long to be taken as a header, while the short "-1" is a header with an unreadable size.
  // "5" followed by "abc" is two bytes short, and the "X" after a one-byte signature is left over.
  const Case cases[] = {
      {{0, "2\n{}absent\n", ""}, w("aucun fichier nvs-relais/config.sig sur le serveur")},
      {{0, "absent\nabsent\n", ""}, w("aucun fichier nvs-relais/config.json sur le serveur")},
      {{0, "65537\n" + full + "j", ""}, "config.json trop volumineux (plus de 65536 octets)."},
      {{2, "", ""}, w("la commande de lecture a échoué, code 2")},
      {{0, std::string(32, '1') + "\n", ""}, w("réponse inattendue, en-tête manquant")},
      {{0, "-1\n", ""}, w("réponse inattendue, taille illisible")},
      {{0, "5\nabc", ""}, w("config.json tronqué pendant la lecture")},
      {{0, "2\n{}1\nsX", ""}, w("réponse inattendue, octets en trop")},
  };
  for (const auto& c : cases) {
    auto r = read_relais_config_answer(c.out);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error(), c.reason);
  }
}

class RelaisConfigRefreshTest : public nvs::testing::WithSshd<RelaisConfigTest> {
 protected:
  // The base set-up runs first because it opens the database that the next line points to.
  void SetUp() override {
    RelaisConfigTest::SetUp();
    // The empty deleter leaves db_ as the sole owner; a normal one would delete the database a
    // second time. A started refresh must therefore end before the fixture is torn down.
    shared_ = std::shared_ptr<store::Db>(db_.get(), [](store::Db*) {});
  }

  SshRelaySettings settings() const {
    SshRelaySettings s = sshd_settings();
    // Without this the trigger would do nothing, as disabled settings start no refresh.
    s.enabled = true;
    return s;
  }
  void place(const std::string& name, const std::string& content) {
    const auto dir = sshd_home() / "nvs-relais";
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // refresh can read it.
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  void remove(const std::string& name) {
    std::filesystem::remove(sshd_home() / "nvs-relais" / name);
  }
  // Triggers at `now`; answers whether a refresh started and waits for its end.
  RelaisConfigOptions options(UtcInstant now) {
    // Only builds the options. The clock is frozen at the given instant, so the throttle is
    // measured between test times, not real ones.
    RelaisConfigOptions o;
    o.keys = table_;
    o.now = [now] { return now; };
    o.on_done = [this] {
      // The callback may run on another thread than the waiting test, so the counter changes under
      // the lock.
      std::lock_guard lock(mutex_);
      ++done_;
      cv_.notify_all();
    };
    return o;
  }
  // The count is a total since the start of the test, so successive waits pass 1, 2, 3 and 4. The
  // predicate also covers a refresh that ended before the wait began.
  void wait_done(int count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_ >= count; }));
  }

  std::shared_ptr<store::Db> shared_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int done_ = 0;
};

TEST_F(RelaisConfigRefreshTest, TwoTriggersStartOneRefreshThenTheThrottleHolds) {
  const std::string json = config_json(9);
  place("config.json", json);
  place("config.sig", sig_file(signer_, json));
  const auto t0 = at("2026-03-10T08:00:00Z");
  // Both triggers carry the same instant, so the second is turned down whether the first is still
  // running or already finished.
  const bool first = maybe_refresh_relais_config(shared_, settings(), options(t0));
  const bool second = maybe_refresh_relais_config(shared_, settings(), options(t0));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  wait_done(1);
  EXPECT_EQ(get(kRelaisConfigSerial), "9");
  EXPECT_EQ(get(kRelaisConfigDerniereTentative), "2026-03-10T08:00:00+00:00");
  // One minute later: throttled, whatever the outcome.
  EXPECT_FALSE(maybe_refresh_relais_config(shared_, settings(), options(at("2026-03-10T08:01:00Z"))));
  // Disabled settings or none: nothing.
  auto disabled = settings();
  // The calls below are an hour after the attempt, well past the throttle, so only the settings
  // can hold them back.
  disabled.enabled = false;
  EXPECT_FALSE(maybe_refresh_relais_config(shared_, disabled, options(at("2026-03-10T09:00:00Z"))));
  EXPECT_FALSE(maybe_refresh_relais_config(shared_, std::nullopt, options(at("2026-03-10T09:00:00Z"))));

  // Ten minutes on, the signature file is gone: the wrapped refusal is recorded.
  remove("config.sig");
  // Exactly ten minutes after the last attempt is enough; the limit itself no longer blocks.
  EXPECT_TRUE(maybe_refresh_relais_config(shared_, settings(), options(at("2026-03-10T08:10:00Z"))));
  wait_done(2);
  EXPECT_EQ(get(kRelaisConfigDernierRefus),
            "serveur non compatible ou fichier absent (aucun fichier nvs-relais/config.sig sur le serveur). "
            "Nouvel essai dans 10 minutes au plus tôt.");
  // A failed reading leaves the previously accepted configuration in force.
  EXPECT_EQ(get(kRelaisConfigSerial), "9");

  // A last attempt that is not RFC 3339, or in the future, does not block.
  set(kRelaisConfigDerniereTentative, "hier");
  // Only one minute has passed since the last real attempt, so this starts solely because "hier"
  // cannot be parsed.
  EXPECT_TRUE(maybe_refresh_relais_config(shared_, settings(), options(at("2026-03-10T08:11:00Z"))));
  wait_done(3);
  set(kRelaisConfigDerniereTentative, "2030-01-01T00:00:00+00:00");
  EXPECT_TRUE(maybe_refresh_relais_config(shared_, settings(), options(at("2026-03-10T08:12:00Z"))));
  // The last refresh has to finish here, since it uses the fixture's database, mutex and counter.
  wait_done(4);
}

}  // namespace
}  // namespace nvs::relay
