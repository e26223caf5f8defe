// Self-update end to end: a stand-in program copied to a folder as "nivaloe" installs a package
// signed by the publisher's tool, and its new version confirms, crashes or hangs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "update/package_fixture.h"
#include "update/update_fixture.h"

namespace nvs::update {
namespace {

namespace fs = std::filesystem;
using nvs::testing::read_file;
using nvs::testing::run_program;
using nvs::testing::ScratchDir;
using testing::eventually;
using testing::manifest_for;
using testing::manifest_text;
using testing::TestKey;
using testing::write_package;
using xlsx::testing::deflated;
using xlsx::testing::stored;

// A probe program is copied into a scratch folder as the installed version and asked to install a
// package over itself. The new version is the same program with a mode line appended, and the mode
// decides whether it confirms, crashes or hangs once started. Installing returns before the
// outcome is known, so the tests poll the journal written by the programs and the list of files in
// the folder. A confirmed update keeps the new bytes; otherwise the old bytes must come back, with
// no update file left.
const fs::path kProbe = fs::path(NVS_BINARY_DIR) / "tests" / "fakes" / "nvs_update_probe";
const fs::path kSigner = fs::path(NVS_BINARY_DIR) / "nvs-sign-package";

// A set makes the comparison independent of the order in which the directory is listed. Subfolders
// are named too.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The key and the packages are kept in outside_, so folder_ contains just the program and what the
// update creates there, and its listing can be compared exactly.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(kProbe, exe());
    fs::permissions(exe(), fs::perms(0755));
    // The bytes are kept before an update runs; they serve to build the new versions and to
    // recognise a restored executable.
    old_ = read_file(exe());
    key_.write_pem(outside_.path() / "cle.pem");
  }

  fs::path exe() const { return folder_.path() / "nivaloe"; }
  fs::path beside(const char* name) const { return folder_.path() / name; }
  // Bytes after the end of an ELF image do not prevent it from running, so the result is a working
  // program that differs from the old one in content, size and digest.
  std::string new_version(const std::string& mode) const { return old_ + "\nNVS-PROBE-MODE:" + mode + "\n"; }
  std::string journal() const { return read_file(beside("journal")); }

  // A package of the new version, signed with the publisher's tool.
  fs::path signed_package(const std::string& mode) {
    const fs::path p = outside_.path() / (mode + ".nvs");
    const std::string bytes = new_version(mode);
    // The package is written without manifest.sig; the signing tool adds it to the same file.
    write_package(p, {stored("manifest.json", manifest_text(manifest_for(bytes))), deflated("nivaloe", bytes)});
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(run_program(kSigner, {(outside_.path() / "cle.pem").string(), p.string()}), 0);
    return p;
  }

  // The probe receives the public key in hexadecimal, as the test key is not a built-in one. It
  // exits with 0 once installed and with 3 when refused, leaving the message in "erreur".
  int apply(const fs::path& package) { return run_program(exe(), {"appliquer", package.string(), key_.public_hex()}); }

  // The previous version is back at its place and was started again.
  void expect_restored() {
    // The leading line break requires an earlier journal line, so the old version must have
    // started after the new one had written its own.
    EXPECT_TRUE(eventually([&] { return journal().find("\nancienne\n") != std::string::npos; })) << journal();
    // The .old file and the marker may disappear slightly after the restart, hence the second
    // wait.
    EXPECT_TRUE(eventually([&] { return files_in(folder_.path()) == std::set<std::string>{"nivaloe", "journal"}; }));
    EXPECT_EQ(read_file(exe()), old_);
  }

  ScratchDir folder_;
  ScratchDir outside_;
  TestKey key_;
  std::string old_;
};

TEST_F(SelfUpdate, InstalledVersionThatConfirmsIsKept) {
  ASSERT_EQ(apply(signed_package("confirme")), 0);
  // Waiting comes first: the new version writes to the journal in its own time, after the
  // installer has ended.
  ASSERT_TRUE(eventually([&] { return journal().find("confirmé") != std::string::npos; })) << journal();
  EXPECT_TRUE(journal().starts_with("confirme --apres-maj\n")) << journal();
  EXPECT_EQ(read_file(exe()), new_version("confirme"));
  EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(eventually([&] { return files_in(folder_.path()) == std::set<std::string>{"nivaloe", "journal"}; }));
}

TEST_F(SelfUpdate, InstallationLeavesTheFilesOfAnUpdateThenAHungVersionIsReplaced) {
  ASSERT_EQ(apply(signed_package("bloque")), 0);
  // Right after the installer ended: new executable, previous version and a fresh marker.
  EXPECT_EQ(read_file(exe()), new_version("bloque"));
  EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::all, fs::perms(0755));
  // These files are read without polling because a hung version leaves them in place until it is
  // given up; a delay here could let the restoration begin.
  EXPECT_EQ(read_file(beside("nivaloe.old")), old_);
  EXPECT_EQ(read_file(beside("nivaloe.maj-en-attente")), "en attente de confirmation");
  EXPECT_TRUE(eventually([&] { return journal().starts_with("bloque --apres-maj\n"); })) << journal();
  expect_restored();
}

// The files in between are not examined here, since a crash may lead to the restoration at once.
TEST_F(SelfUpdate, CrashedVersionIsReplacedByTheOldOne) {
  ASSERT_EQ(apply(signed_package("plante")), 0);
  EXPECT_TRUE(eventually([&] { return journal().starts_with("plante --apres-maj\n"); })) << journal();
  expect_restored();
}

TEST_F(SelfUpdate, TamperedExecutableMovesNoFile) {
  const std::string bytes = new_version("confirme");
  std::string tampered = bytes;
  // One flipped bit keeps the size, so the signature verifies and only the digest differs. The
  // package is signed with key_ directly because the signing tool refuses a manifest that does not
  // match the executable.
  tampered[100] ^= 1;
  const auto m = manifest_for(bytes);
  const fs::path p = outside_.path() / "altere.nvs";
  write_package(p, {stored("manifest.json", manifest_text(m)), deflated("nivaloe", tampered),
                    stored("manifest.sig", key_.signature_file(m, tampered.size()))});
  EXPECT_EQ(apply(p), 3);
  EXPECT_EQ(read_file(beside("erreur")), "Condensat SHA-256 invalide ! Attendu: " + m.checksum_sha256 +
                                             ", Calculé: " + crypto::sha256_hex(std::string_view(tampered)));
  // There is no .old file, no marker and no journal: the refusal came before the first file was
  // moved or a version started.
  EXPECT_EQ(files_in(folder_.path()), (std::set<std::string>{"nivaloe", "erreur"}));
  EXPECT_EQ(read_file(exe()), old_);
}

TEST_F(SelfUpdate, PreviousVersionThatCannotBeDeletedStopsTheInstallation) {
  // A folder with something in it cannot be removed like a plain file, so deleting the previous
  // version fails whatever the user's rights are.
  fs::create_directories(beside("nivaloe.old") / "occupé");
  EXPECT_EQ(apply(signed_package("confirme")), 3);
  EXPECT_EQ(read_file(beside("erreur")),
            "Un ancien exécutable (" + beside("nivaloe.old").string() +
                ") n'a pas pu être supprimé : une mise à jour est peut-être encore en cours. Réessayez dans une "
                "minute.");
  EXPECT_EQ(read_file(exe()), old_);
  EXPECT_EQ(files_in(folder_.path()), (std::set<std::string>{"nivaloe", "nivaloe.old", "erreur"}));
}

TEST_F(SelfUpdate, SigningToolRefusesAManifestThatDoesNotMatchTheExecutable) {
  const fs::path p = outside_.path() / "faux.nvs";
  write_package(p, {stored("manifest.json", manifest_text(manifest_for("autre"))), deflated("nivaloe", old_)});
  EXPECT_EQ(run_program(kSigner, {(outside_.path() / "cle.pem").string(), p.string()}), 1);
  // The package is refused as unsigned, which shows that the tool added no manifest.sig when it
  // failed.
  auto inspected = inspect_package(p, key_.table());
  ASSERT_FALSE(inspected);
  EXPECT_TRUE(inspected.error().display().starts_with("Mise à jour refusée : le paquet n'est pas signé."));
}

}  // namespace
}  // namespace nvs::update
