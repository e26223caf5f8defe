/*
 * Checks the cryptographic building blocks against fixed vectors and then against altered input.
 * Hashing, sealing, key derivation and signature checks are compared with known bytes, so a change
 * of layout or parameters shows up even when a round trip would still succeed. The Base64 and hex
 * tests pin the text forms that carry those bytes. The key table test signs with a fresh pair and
 * also pins the built-in public keys. Each test builds its own keys and data, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include "crypto/aes_gcm.h"
#include "crypto/argon2id.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "support/test_signer.h"

namespace {

using namespace nvs::crypto;

// Bad digits are reported with EXPECT, not ASSERT, because ASSERT can only be used in functions
// returning void; the caller still gets whatever was decoded.
Bytes hex(std::string_view h) {
  Bytes out;
  EXPECT_TRUE(hex_decode(h, out)) << h;
  return out;
}

TEST(Sha256, KnownDigestsInLowerCaseHex) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// AES-256 cases of the published GCM test vectors (no associated data).
TEST(SealedBox, MatchesGcmTestVectors) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* plain;
    // Ciphertext followed by the 16-byte tag, without the nonce. An empty plaintext leaves the tag
    // alone, 32 hex digits.
    const char* cipher_and_tag;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16ae"
       "df5aa0de"
       "657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61"
       "e6393ba7a"
       "0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    const Bytes key = hex(c.key);
    BoxNonce nonce{};
    const Bytes n = hex(c.nonce);
    std::copy(n.begin(), n.end(), nonce.begin());
    // The nonce is passed in only to make the result repeatable; seal_box picks its own on each
    // call.
    auto box = seal_box_with_nonce(key, nonce, hex(c.plain));
    ASSERT_TRUE(box.ok());
    // Fixes the stored layout as nonce, ciphertext, tag. open_box below receives no separate
    // nonce, so it depends on finding it at the front.
    EXPECT_EQ(hex_encode(*box), std::string(c.nonce) + c.cipher_and_tag);
    auto opened = open_box(key, *box);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(hex_encode(*opened), c.plain);
  }
}

TEST(SealedBox, FreshNonceEachTimeAndRefusesTamperingWrongKeyAndShortInput) {
  const Bytes key = random_bytes(32);
  const Bytes plain = to_bytes("le même secret");
  auto a = seal_box(key, plain);
  auto b = seal_box(key, plain);
  ASSERT_TRUE(a.ok() && b.ok());
  // The overhead is 12 bytes of nonce and 16 of tag. The plaintext is 15 bytes, as ê takes two in
  // UTF-8, so the box has 43.
  EXPECT_EQ(a->size(), plain.size() + kBoxOverhead);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*open_box(key, *b), plain);

  Bytes flipped = *a;
  // The last byte belongs to the tag, so the ciphertext is intact here and authentication alone
  // fails. A wrong key gives the same error kind.
  flipped.back() ^= 1;
  EXPECT_EQ(open_box(key, flipped).error().kind, BoxErrorKind::Auth);
  EXPECT_EQ(open_box(random_bytes(32), *a).error().kind, BoxErrorKind::Auth);
  // One byte less than the 28 of overhead cannot hold a nonce and a tag, so it is refused by
  // length and not as an authentication failure.
  EXPECT_EQ(open_box(key, Bytes(27, 0)).error().kind, BoxErrorKind::TooShort);
  // A 16-byte key is refused; it does not switch the box to AES-128.
  EXPECT_EQ(seal_box(Bytes(16, 0), plain).error().kind, BoxErrorKind::BadKey);
}

TEST(Argon2id, ReferenceVectorAndRefusals) {
  // All four parameters are set so that the expected digest does not move with the defaults. The
  // memory is 65536 KiB, or 64 MiB, and "somesalt" has exactly the minimum of 8 bytes.
  Argon2Params p;
  p.passes = 2;
  p.memory_kib = 65536;
  p.parallelism = 1;
  p.output_length = 32;
  auto out = argon2id_derive(as_bytes("password"), as_bytes("somesalt"), p);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(hex_encode(*out), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");

  // The default parameters give 64 bytes; a salt under 8 bytes is refused with Argon2's text.
  auto full = argon2id_derive(as_bytes("mot de passe"), random_bytes(16));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 64u);
  auto refused = argon2id_derive(as_bytes("password"), as_bytes("court"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Salt is too short"), std::string::npos) << refused.error();
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, VerifiesRfc8032VectorsAndRefusesAlteredOnes) {
  struct Case {
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe2"
       "4655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302ae"
       "eb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    Ed25519PublicKey key{};
    const Bytes k = hex(c.pub);
    std::copy(k.begin(), k.end(), key.begin());
    const Bytes msg = hex(c.msg);
    Bytes sig = hex(c.sig);
    EXPECT_TRUE(ed25519_verify(key, msg, sig));
    // The message is altered while the signature is still good, and the signature only afterwards,
    // so each refusal has a single cause. Appending a byte also works for the empty message of the
    // first case.
    Bytes other_msg = msg;
    other_msg.push_back(0);
    EXPECT_FALSE(ed25519_verify(key, other_msg, sig));
    sig[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(key, msg, sig));
    // A signature has 64 bytes; one of 63 must give false.
    EXPECT_FALSE(ed25519_verify(key, msg, Bytes(63, 0)));
  }
}

TEST(Ed25519, KeyTableIsInjectableAndTheBuiltInOneHoldsThePublisherKeys) {
  // A key pair made here signs; only a table holding it accepts the signature.
  const nvs::testing::TestSigner signer;
  const std::string text = "NVS-RELAIS-CONFIG-V1 contenu";
  const Bytes msg = to_bytes(text);
  const Bytes sig = to_bytes(signer.sign(text));
  ASSERT_FALSE(HasFailure());  // key generation and signing succeeded

  // The table replaces the built-in keys for the call. Identifiers match whole, so "test-ke" is
  // unknown, while a known key with another message is Invalid.
  const SigningKey table[] = {{"test-key", signer.public_key}};
  EXPECT_EQ(verify_with_key_table("test-key", msg, sig, table), SignatureCheck::Valid);
  EXPECT_EQ(verify_with_key_table("test-key", to_bytes("autre"), sig, table), SignatureCheck::Invalid);
  EXPECT_EQ(verify_with_key_table("test-ke", msg, sig, table), SignatureCheck::UnknownKey);
  EXPECT_EQ(verify_with_key_table("test-key", msg, sig), SignatureCheck::UnknownKey);  // not built in

  const auto builtin = builtin_signing_keys();
  // Both the order and the values are pinned: replacing a built-in key means changing this test
  // too. The catalogue key is read through its own function, outside this table.
  ASSERT_EQ(builtin.size(), 2u);
  EXPECT_EQ(builtin[0].id, "nvs-key-01");
  EXPECT_EQ(hex_encode(builtin[0].key), "e4f5ef4f00df73d124dcdf91233156008214fc4346f8fdd3aff9b1aac5182904");
  EXPECT_EQ(builtin[1].id, "nvs-backup-01");
  EXPECT_EQ(hex_encode(builtin[1].key), "59f623b82b4472dac40b2d6c901a2e418cdb9d60605cef60cadb469a77fc07a3");
  EXPECT_EQ(hex_encode(builtin_catalogue_key()),
            "d2a4aef2e8b6618b93043b2de7a0a3ad78ba0719a7884660755137bbb8335e65");
}

TEST(Base64, RoundTripsAndWritesPadding) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
  // The bits 111110 111111 1111(00) are the values 62, 63 and 60, which covers the two symbols
  // that differ in the URL-safe alphabet.
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
  // The sizes leave remainders of 0, 1 and 2 when divided by 3, so each padding form is read back.
  for (std::size_t n : {0u, 1u, 2u, 3u, 16u, 32u, 60u}) {
    const Bytes b = random_bytes(n);
    auto back = base64_decode(base64_encode(b));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(base64_encode(Bytes(16, 0)).size(), 24u);
  EXPECT_EQ(base64_encode(Bytes(32, 0)).size(), 44u);
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // "Zh==" and "Zm9=" have correct length and padding, but the bits their last digit leaves unused
  // are not zero. Accepting them would give the same bytes a second spelling.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zm9v\n", " Zm9v", "Zm 9v", "Zh==", "Zm9=", "Z===", "====",
                          "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v=", "Zg=a", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  EXPECT_TRUE(base64_decode("Zm8=").has_value());
}

TEST(Hex, DecodesBothCasesAndRefusesOddOrForeignDigits) {
  Bytes out;
  EXPECT_TRUE(hex_decode("00fFa0", out));
  EXPECT_EQ(out, (Bytes{0x00, 0xFF, 0xA0}));
  EXPECT_FALSE(hex_decode("abc", out));
  EXPECT_FALSE(hex_decode("zz", out));
}

}  // namespace
