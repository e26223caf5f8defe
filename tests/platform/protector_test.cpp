/*
 * Checks that secrets are protected with a key kept in a local file, and that they can be read
 * back only with that same key. Protecting a value creates the key file and its folders on first
 * use; reading never does. Refusals are compared word for word, since the user sees these texts.
 * Tests that change the umask or XDG_CONFIG_HOME restore it before their assertions.
 */
#include "platform/protector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "crypto/base64.h"
#include "support/sandbox.h"

namespace {

using nvs::platform::SecretProtector;
namespace fs = std::filesystem;

// Follows links, unlike lstat, and keeps only the permission bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Protector, RoundTripInTheStoredFormWithAPrivateKeyFile) {
  nvs::testing::ScratchDir dir;
  const fs::path key_file = dir.path() / "config" / "nivaloe" / "cle-locale";
  SecretProtector p(key_file);
  auto stored = p.protect("mot de passe é");
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_TRUE(stored->starts_with("nvsprot1:"));
  EXPECT_EQ(stored->find("mot de passe"), std::string::npos);
  // 9 is the length of the "nvsprot1:" prefix; the rest is base64.
  auto box = nvs::crypto::base64_decode(stored->substr(9));
  ASSERT_TRUE(box.has_value());
  // The accented letter takes two bytes, so the text is 15 bytes long and the box 12 + 15 + 16 =
  // 43.
  EXPECT_EQ(box->size(), 12 + std::string("mot de passe é").size() + 16);
  EXPECT_EQ(*p.unprotect(*stored), "mot de passe é");
  // Each protection draws a fresh nonce; the key file is made once and kept.
  EXPECT_NE(*p.protect("mot de passe é"), *stored);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  // A new object on the same file can read the value, so the key lives in the file and not in the
  // object.
  EXPECT_EQ(*SecretProtector(key_file).unprotect(*stored), "mot de passe é");
}

TEST(Protector, PlainOlderValuesReadUnchanged) {
  nvs::testing::ScratchDir dir;
  SecretProtector p(dir.path() / "k" / "cle-locale");
  // A value without the prefix is returned as it is, which keeps settings stored before protection
  // readable.
  EXPECT_EQ(*p.unprotect("ancien-jeton-en-clair"), "ancien-jeton-en-clair");
  EXPECT_EQ(*p.unprotect(""), "");
  EXPECT_FALSE(fs::exists(dir.path() / "k"));  // reading creates no key
}

TEST(Protector, AValueProtectedUnderAnotherKeyIsRefusedWithAClearText) {
  nvs::testing::ScratchDir dir;
  SecretProtector mine(dir.path() / "a" / "cle-locale");
  SecretProtector other(dir.path() / "b" / "cle-locale");
  auto stored = other.protect("jeton");
  ASSERT_TRUE(stored.ok());
  // Creates this protector's own key, so the refusal below comes from a different key and not from
  // a missing file.
  ASSERT_TRUE(mine.protect("x").ok());
  auto refused = mine.unprotect(*stored);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Impossible de relire ce secret : la clé locale de protection (" +
                                 (dir.path() / "a" / "cle-locale").string() +
                                 ") est absente ou a été remplacée (autre poste ou autre compte). Saisissez-le de "
                                 "nouveau.");
  // The refusal must not repeat any part of the secret.
  EXPECT_EQ(refused.error().find("jeton"), std::string::npos);
  // The caller names the secret and says what to do.
  const nvs::platform::SecretName session{"la session du compte Cloud", "Reconnectez-vous."};
  EXPECT_EQ(mine.unprotect(*stored, session).error(),
            "Impossible de relire la session du compte Cloud : la clé locale de protection (" +
                (dir.path() / "a" / "cle-locale").string() +
                ") est absente ou a été remplacée (autre poste ou autre compte). Reconnectez-vous.");
  // No key file at all, or altered bytes, are refused too.
  EXPECT_EQ(SecretProtector(dir.path() / "c" / "cle-locale").unprotect(*stored, session).error(),
            "Impossible de relire la session du compte Cloud : la clé locale de protection (" +
                (dir.path() / "c" / "cle-locale").string() +
                ") est absente ou a été remplacée (autre poste ou autre compte). Reconnectez-vous.");
  std::string altered = *stored;
  // Picks a letter that always differs from the last one. The box is 5 + 28 = 33 bytes, a multiple
  // of 3, so the base64 has no padding and its last character carries data.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(other.unprotect(altered).ok());
  // Text that is not base64 gets another message: the stored value is at fault here, not the key.
  EXPECT_EQ(other.unprotect("nvsprot1:pas du base64", session).error(),
            "Impossible de relire la session du compte Cloud : la valeur enregistrée est altérée. Reconnectez-vous.");
}

TEST(Protector, AKeyFileLinkIsNeverFollowed) {
  nvs::testing::ScratchDir dir;
  const fs::path key_file = dir.path() / "config" / "nivaloe" / "cle-locale";
  fs::create_directories(key_file.parent_path());
  // Toward an existing file, and toward a file the link would create.
  const fs::path victim = dir.path() / "victime";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the loop starts.
  std::ofstream(victim) << "intact";
  for (const fs::path& target : {victim, dir.path() / "cree-par-le-lien"}) {
    // Removes the link of the previous pass, not its target, and does nothing on the first pass.
    fs::remove(key_file);
    fs::create_symlink(target, key_file);
    EXPECT_FALSE(SecretProtector(key_file).protect("secret").ok()) << target;
    // The refusal leaves the link in place instead of replacing it with a key file.
    EXPECT_TRUE(fs::is_symlink(key_file));
  }
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "intact");
  EXPECT_FALSE(fs::exists(dir.path() / "cree-par-le-lien"));
}

TEST(Protector, KeyFolderIsPrivateWhateverTheUmask) {
  nvs::testing::ScratchDir dir;
  const fs::path key_file = dir.path() / "config" / "nivaloe" / "cle-locale";
  // This mask strips the owner's write bit, so folders created with the default handling could not
  // receive the next folder or the key.
  const mode_t before = ::umask(0277);
  const auto stored = SecretProtector(key_file).protect("x");
  ::umask(before);
  ASSERT_TRUE(stored.ok()) << stored.error();
  // Only the folder that holds the key is private; the one above it gets the usual 0755.
  EXPECT_EQ(mode_of(dir.path() / "config"), 0755u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(key_file), 0600u);
}

TEST(Protector, DefaultKeyFileLivesInTheConfigurationFolder) {
  nvs::testing::ScratchDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer. The pointer itself is used later only
  // to know whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto path = nvs::platform::default_protector_key_file();
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir.path() / "nivaloe" / "cle-locale");
}

TEST(Protector, AKeyFileOfTheWrongSizeIsRefused) {
  nvs::testing::ScratchDir dir;
  fs::create_directories(dir.path() / "n");
  // These 10 bytes cannot serve as a key. The protector must report the expected size rather than
  // work with a short key.
  std::ofstream(dir.path() / "n" / "cle-locale") << "trop court";
  auto r = SecretProtector(dir.path() / "n" / "cle-locale").protect("x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("32 octets"), std::string::npos);
}

}  // namespace
