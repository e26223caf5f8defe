/*
 * Checks the encryption of synced records with AES-256-GCM. A box is nonce, ciphertext and tag; a
 * record puts the magic NVC1 before a box whose plaintext starts with a flag byte, 1 meaning that
 * the payload is gzipped. The tests open bytes made elsewhere, make round trips, and build by hand
 * boxes that seal_record does not produce, to reach the reader's other branches.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cloud/sealed.h"

namespace nvs::cloud {
namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  // Two digits make one byte, and a leftover last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives 32 consecutive byte values, so different starting values give different keys.
std::string key_of(int first) {
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(first + i));
  return k;
}

const char* const kAuthFailed = "Authentification échouée : mot de passe incorrect ou données corrompues";

// Bytes made by another AES-256-GCM implementation: key 0..31, nonce 100..111, flag 0.
TEST(SealedRecord, OpensARecordSealedElsewhere) {
  const std::string record = from_hex(
      "4e5643316465666768696a6b6c6d6e6f4860fc0f1dcb6cbc4e537d95ecc4dcabe339c44fffd931639c1ac469");
  auto payload = open_record(key_of(0), record);
  ASSERT_TRUE(payload.ok()) << payload.error().display();
  EXPECT_EQ(*payload, R"({"id":"p1"})");
}

TEST(SealedRecord, RoundTripsWithFreshNoncesAndTheRightForm) {
  const std::string key = key_of(7);
  std::mt19937 rng(42);
  std::string noise(2000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  struct Case {
    std::string payload;
    char flag;
  } cases[] = {{"", 0}, {std::string(1024, 'a'), 0}, {std::string(1025, 'a'), 1}, {noise, 0}};
  for (const auto& c : cases) {
    auto a = seal_record(key, c.payload);
    auto b = seal_record(key, c.payload);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->substr(0, 4), "NVC1");
    EXPECT_NE(*a, *b) << "nonce reused";
    auto plain = open_box(key, a->substr(4));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ((*plain)[0], c.flag) << c.payload.size();
    if (c.flag == 0) {
      // The fixed cost is 4 bytes of magic, 12 of nonce, 1 of flag and 16 of tag.
      EXPECT_EQ(a->size(), 33 + c.payload.size());
    }
    auto opened = open_record(key, *a);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, c.payload);
  }
}

TEST(SealedRecord, RefusesShortTamperedAndForeignBytes) {
  const std::string key = key_of(1);
  auto sealed = seal_record(key, "{\"id\":\"x\"}");
  ASSERT_TRUE(sealed.ok());
  std::string flipped = *sealed;
  // The last byte belongs to the tag, so one changed bit there makes verification fail.
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  EXPECT_EQ(open_record(key, flipped).error().display(), kAuthFailed);
  EXPECT_EQ(open_record(key_of(2), *sealed).error().display(), kAuthFailed);
  // A box needs at least 12 + 16 = 28 bytes. Stripping the magic from the 31 bytes below would
  // leave 27, too few.
  EXPECT_EQ(open_record(key, std::string(27, 'x')).error().display(), "Paquet chiffré trop court ou tronqué");
  // 31 bytes beginning with the magic are not stripped: they are a box that does not verify.
  EXPECT_EQ(open_record(key, "NVC1" + std::string(27, 'x')).error().display(), kAuthFailed);
}

TEST(SealedRecord, ReadsTheShapesTheWriterNeverMakes) {
  const std::string key = key_of(3);
  // The first byte is neither 0 nor 1, so the whole plaintext is taken as the payload.
  auto box = seal_box(key, "{\"a\":1}");  // no magic, first plaintext byte '{'
  ASSERT_TRUE(box.ok());
  auto opened = open_record(key, *box);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "{\"a\":1}");

  auto bad_gzip = seal_box(key, std::string("\x01not gzip", 9));
  ASSERT_TRUE(bad_gzip.ok());
  auto refused = open_record(key, *bad_gzip);
  ASSERT_FALSE(refused.ok());
  // Only the prefix is compared, because the rest of the message varies with the cause.
  EXPECT_EQ(refused.error().display().rfind("Erreur décompression gzip : ", 0), 0u);
}

TEST(SealedRecord, GzipBombStopsAtTheCap) {
  const std::string big(kInflateCap + 1000000, '\0');
  std::string gz;
  ASSERT_TRUE(gzip_fastest(big, gz));
  const std::string key = key_of(9);
  auto box = seal_box(key, "\x01" + gz);
  ASSERT_TRUE(box.ok());
  auto opened = open_record(key, "NVC1" + *box);
  ASSERT_TRUE(opened.ok());
  // Inflation stops at 64 MiB and returns what it has, without an error, so the payload comes back
  // cut.
  EXPECT_EQ(opened->size(), 67108864u);
}

TEST(SealedBox, WrappedKeyMadeElsewhereOpens) {
  // A 32-byte data key (32..63) wrapped under 64..95 with a zero nonce by another implementation.
  const std::string wrapped = from_hex(
      "000000000000000000000000" "7a15125bb04df48cf0a2b2d813d04c69" "1fb332ada223876683"
      "9de7c6d20d2c7948cb6fed1afd8513d0839c53c643b3c9");
  // The size is 12 + 32 + 16: a wrapped key is a bare box, with neither magic nor flag.
  ASSERT_EQ(wrapped.size(), 60u);
  auto key = open_box(key_of(64), wrapped);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, key_of(32));
  EXPECT_EQ(open_box(key_of(65), wrapped).error().display(), kAuthFailed);
}

}  // namespace
}  // namespace nvs::cloud
