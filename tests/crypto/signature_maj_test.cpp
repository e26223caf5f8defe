// Detached signatures: the strict reader, the key table and the order of the checks, with keys
// generated here.

#include "crypto/signature_maj.h"

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "support/test_signer.h"

namespace nvs::crypto {
namespace {

using nvs::testing::TestSigner;

// The format is pasted as raw JSON so that a case can pass 1.0 or a quoted "1". Nothing is
// escaped: callers write JSON escapes themselves, and extra must begin with a comma because it
// follows the last member.
std::string sig_file(std::string_view format, std::string_view key_id, std::string_view signature_b64,
                     std::string_view extra = "") {
  return "{\"format\":" + std::string(format) + ",\"key_id\":\"" + std::string(key_id) + "\",\"signature\":\"" +
         std::string(signature_b64) + "\"" + std::string(extra) + "}";
}

// Two fresh key pairs sit in a table of the same shape as the built-in one, so these tests can
// produce signatures that verify.
class SignatureMajTest : public ::testing::Test {
 protected:
  TestSigner current_, backup_;
  // Must stay below the signers: members are initialised in declaration order, and this line reads
  // their public keys.
  SigningKey table_[2] = {{"test-key-01", current_.public_key}, {"test-backup-01", backup_.public_key}};
  // The byte-order mark and the CRLF are part of the signed bytes. Any normalising of the content
  // before the check would make the valid cases fail.
  const std::string content_ = "\xEF\xBB\xBF{\"relais\":true}\r\n";

  // Signs the tagged message built by relais_config_signed_message, not the bare content.
  std::string b64_of_signature(std::string_view content, const TestSigner& signer) const {
    return base64_encode(std::string_view(signer.sign(relais_config_signed_message(content))));
  }
  // On success the result holds the identifier of the key that verified, otherwise the reason for
  // the refusal.
  Result<std::string, std::string> verify(std::string_view content, std::string_view signature) const {
    return verify_signature_maj(content, signature, table_);
  }
};

TEST_F(SignatureMajTest, ValidSignaturesAnswerTheKeyThatVerified) {
  const std::string b64 = b64_of_signature(content_, current_);
  // 64 bytes make 22 groups of 4 characters, the last one ending in two padding signs.
  ASSERT_EQ(b64.size(), 88u);
  struct Case {
    std::string name, signature;
  };
  // Tolerance applies to the signature file's wrapping: leading marks, space after the object,
  // unknown members. The "\\n" is a JSON escape, so it becomes a real line break around the Base64
  // after parsing and has to be trimmed there.
  const Case cases[] = {
      {"plain", sig_file("1", "test-key-01", b64)},
      {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + sig_file("1", "test-key-01", b64)},
      {"white space around the Base64", sig_file("1", "test-key-01", " \\n" + b64 + "\\r\\n ")},
      {"extra member", sig_file("1", "test-key-01", b64, ",\"note\":[1,2]")},
      {"white space after the object", sig_file("1", "test-key-01", b64) + "\n\t "},
  };
  for (const auto& c : cases) {
    const auto r = verify(content_, c.signature);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, "test-key-01") << c.name;
  }
  // The second table entry verifies just as well, and the answer tells the caller which key it
  // was.
  const auto backup = verify(content_, sig_file("1", "test-backup-01", b64_of_signature(content_, backup_)));
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(*backup, "test-backup-01");
}

TEST_F(SignatureMajTest, EachStepHasItsReason) {
  const std::string b64 = b64_of_signature(content_, current_);
  // The raw 64 bytes, kept so that they can be cut or extended before encoding.
  const std::string sig64 = current_.sign(relais_config_signed_message(content_));
  struct Case {
    std::string name, content, signature, reason;
  };
  // Each case departs from a valid file in one respect. 1.0 is refused although it equals 1, and
  // 4294967296 is one more than 32 bits hold. 65 bytes encode to 88 characters, the same as 64, so
  // the length has to be tested after decoding. White space is trimmed around the Base64 but
  // refused inside it. A leading mark is skipped in the signature file, yet removing the content's
  // own mark breaks the signature.
  const Case cases[] = {
      {"not UTF-8", content_, "{\"format\":1\xff}", "signature illisible (pas du texte UTF-8)."},
      {"empty file", content_, "", "signature illisible (JSON attendu)."},
      {"member twice", content_, sig_file("1", "test-key-01", b64, ",\"format\":1"), "signature illisible (JSON attendu)."},
      {"format as text", content_, sig_file("\"1\"", "test-key-01", b64), "signature illisible (JSON attendu)."},
      {"negative format", content_, sig_file("-1", "test-key-01", b64), "signature illisible (JSON attendu)."},
      {"fractional format", content_, sig_file("1.0", "test-key-01", b64), "signature illisible (JSON attendu)."},
      {"format too large", content_, sig_file("4294967296", "test-key-01", b64), "signature illisible (JSON attendu)."},
      {"missing member", content_, "{\"format\":1,\"key_id\":\"test-key-01\"}", "signature illisible (JSON attendu)."},
      {"trailing text", content_, sig_file("1", "test-key-01", b64) + "x", "signature illisible (JSON attendu)."},
      {"format 2 over a good signature", content_, sig_file("2", "test-key-01", b64), "format de signature inconnu (2)."},
      {"unknown key", content_, sig_file("1", "autre", b64), "signée par une clé inconnue (« autre »)."},
      {"key id in another case", content_, sig_file("1", "Test-Key-01", b64),
       "signée par une clé inconnue (« Test-Key-01 »)."},
      {"line break inside the Base64", content_, sig_file("1", "test-key-01", b64.substr(0, 40) + "\\n" + b64.substr(40)),
       "signature illisible (base64)."},
      {"padding dropped", content_, sig_file("1", "test-key-01", b64.substr(0, 86)), "signature illisible (base64)."},
      {"63 bytes", content_, sig_file("1", "test-key-01", base64_encode(std::string_view(sig64).substr(0, 63))),
       "signature illisible (longueur)."},
      {"65 bytes", content_, sig_file("1", "test-key-01", base64_encode(std::string_view(sig64 + "x"))),
       "signature illisible (longueur)."},
      {"content changed by one byte", content_.substr(0, content_.size() - 1) + "x", sig_file("1", "test-key-01", b64),
       "signature invalide : fichier modifié ou non signé par l'éditeur."},
      {"content without its byte-order mark", content_.substr(3), sig_file("1", "test-key-01", b64),
       "signature invalide : fichier modifié ou non signé par l'éditeur."},
      {"signed by the other key", content_, sig_file("1", "test-key-01", b64_of_signature(content_, backup_)),
       "signature invalide : fichier modifié ou non signé par l'éditeur."},
      {"signed without the tag", content_,
       sig_file("1", "test-key-01", base64_encode(std::string_view(current_.sign(content_)))),
       "signature invalide : fichier modifié ou non signé par l'éditeur."},
  };
  for (const auto& c : cases) {
    const auto r = verify(c.content, c.signature);
    ASSERT_FALSE(r) << c.name;
    // The whole French text is compared, so rewording a reason means changing the table.
    EXPECT_EQ(r.error(), c.reason) << c.name;
  }
}

TEST_F(SignatureMajTest, KeyNotOnTheCurveIsRefusedBeforeTheSignature) {
  Ed25519PublicKey off_curve{};
  off_curve[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(ed25519_public_key_valid(off_curve));
  EXPECT_TRUE(ed25519_public_key_valid(current_.public_key));
  // The signature below is good under current_, while its identifier leads to the bad key. The
  // answer therefore has to come from the key check, not from a failed verification.
  const SigningKey table[] = {{"test-key-01", off_curve}};
  const auto r = verify_signature_maj(content_, sig_file("1", "test-key-01", b64_of_signature(content_, current_)), table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clé publique invalide.");
}

TEST(SignatureMajBuiltinTest, BuiltInKeysLoadAndRefuseTestSignatures) {
  const auto table = builtin_signing_keys();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].id, "nvs-key-01");
  EXPECT_EQ(table[1].id, "nvs-backup-01");
  for (const auto& entry : table) EXPECT_TRUE(ed25519_public_key_valid(entry.key)) << entry.id;
  // Compares addresses: the lookup returns a pointer to the table's own entry, not to a copy. Case
  // counts, so the upper-case identifier finds nothing.
  EXPECT_EQ(find_signing_key("nvs-backup-01"), &table[1]);
  EXPECT_EQ(find_signing_key("NVS-KEY-01"), nullptr);
  // The explicit length keeps the embedded zero byte, where a plain C string would stop: 20
  // characters of tag, the zero and "ab" make 23.
  EXPECT_EQ(relais_config_signed_message("ab"), std::string("NVS-RELAIS-CONFIG-V1\0ab", 23));

  TestSigner stranger;
  const std::string content = "{}";
  const std::string b64 =
      base64_encode(std::string_view(stranger.sign(relais_config_signed_message(content))));
  // The identifier names a real built-in key, so the lookup succeeds and it is the signature
  // itself that is refused.
  const auto r = verify_signature_maj(content, sig_file("1", "nvs-key-01", b64));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature invalide : fichier modifié ou non signé par l'éditeur.");
}

TEST(SignatureMajReaderTest, ReadsTheThreeMembers) {
  // Members may come in any order and unknown ones are skipped. The signature is returned as
  // Base64 text, not decoded.
  const auto sig = deserialize_signature_maj("{\"signature\":\"c2ln\",\"format\":1,\"key_id\":\"k\",\"x\":null}");
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->format, 1u);
  EXPECT_EQ(sig->key_id, "k");
  EXPECT_EQ(sig->signature, "c2ln");
  // The reader checks shape only: an unknown format number and an empty signature pass here and
  // are left to verify_signature_maj.
  EXPECT_TRUE(deserialize_signature_maj("{\"format\":4294967295,\"key_id\":\"k\",\"signature\":\"\"}"));
  EXPECT_FALSE(deserialize_signature_maj("[1]"));
}

}  // namespace
}  // namespace nvs::crypto
