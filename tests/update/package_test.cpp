// Update packages: the inspection's checks in their order, the signed message and what the
// signature covers, and the executable read back against its signed digest and size.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/identity.h"
#include "update/package_fixture.h"

namespace nvs::update {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using nvs::testing::ScratchDir;
using testing::manifest_for;
using testing::manifest_text;
using testing::TestKey;
using testing::write_package;
using xlsx::testing::deflated;
using xlsx::testing::stored;

// Packages built in a scratch folder are passed to inspect_package, which either describes them or
// gives a refusal text, and the tests compare that outcome with the expected one. The fixture
// signs with a generated key and inspects against a table naming that same key, so a refusal comes
// from the package's content and not from the key. Inspection reads the manifest and the signature
// file; read_package_executable then takes the accepted inspection and compares the executable's
// bytes with the signed digest. The memory test at the end inspects in a forked child, so that the
// peak it measures belongs to one package.
const std::string kExe = "\x7f" "ELF nouvelle version";
const std::string kInvalid =
    "Mise à jour refusée : signature invalide, le paquet a été modifié ou ne provient pas de l'éditeur.";

// Each test gets its own folder and key. The table is built from key_, so key_ has to be declared
// before table_: members are initialised in declaration order.
class PackageTest : public ::testing::Test {
 protected:
  Result<PackageInspection, AppError> inspect(const fs::path& p) { return inspect_package(p, table_); }
  // An accepted package gives "accepté", so one string comparison covers success and refusal, and
  // a wrong outcome shows up in the failure message.
  std::string refusal(const fs::path& p) {
    auto r = inspect(p);
    return r ? std::string("accepté") : r.error().display();
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }

  ScratchDir dir_;
  TestKey key_;
  std::vector<crypto::SigningKey> table_ = key_.table();
};

TEST_F(PackageTest, SignedPackageIsDescribedWithItsSignedSize) {
  auto m = manifest_for(kExe, "0.7.0");
  // Replacing six digits also means the checksum is no longer that of kExe. The package is still
  // accepted, because inspection does not hash the executable; that is left to
  // read_package_executable.
  m.checksum_sha256 = "ABCDEF" + m.checksum_sha256.substr(6);  // capitals: signed in lower case
  testing::write_signed_package(path("p.nvs"), kExe, m, key_);
  auto r = inspect(path("p.nvs"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->signed_size, kExe.size());
  const Json j = package_inspection_json(*r);
  // The whole text is compared, which fixes the order of the fields and the explicit nulls for
  // absent values. The checksum comes out with its capitals, as written in the manifest, although
  // the signed message uses lower case.
  EXPECT_EQ(j.dump(), "{\"file_path\":\"" + path("p.nvs").string() +
                          "\",\"manifest\":{\"type\":\"nvs-update\",\"version\":\"0.7.0\",\"min_compatible_version\":"
                          "null,\"release_date\":null,\"title\":\"Nivaloe 0.7.0\",\"changelog\":\"Corrections.\","
                          "\"checksum_sha256\":\"" +
                          m.checksum_sha256 + "\"},\"current_version\":\"0.6.2-beta.1\",\"is_newer\":true}");
}

// The message is a fixed tag, the version, the minimum version, the checksum in lower case and the
// size in decimal, separated by zero bytes. Changing a byte of this layout would invalidate
// signatures already made.
TEST_F(PackageTest, SignedMessageIsExact) {
  PackageManifest m = manifest_for(kExe);
  m.version = "1.0.0";
  m.checksum_sha256 = "AbC";
  // An absent minimum leaves an empty field, hence two zero bytes in a row. The literals are split
  // because \0 followed by a digit such as 1 would be read as one octal escape, and the s suffix
  // keeps the text after the first zero byte.
  EXPECT_EQ(package_signed_message(m, 1200), "nvs-update-v1\0" "1.0.0\0\0" "abc\0" "1200"s);
  m.min_compatible_version = "";
  // An empty minimum signs the same message as an absent one.
  EXPECT_EQ(package_signed_message(m, 1200), "nvs-update-v1\0" "1.0.0\0\0" "abc\0" "1200"s);
  m.min_compatible_version = "0.6.0";
  EXPECT_EQ(package_signed_message(m, 7), "nvs-update-v1\0" "1.0.0\0" "0.6.0\0" "abc\0" "7"s);
}

TEST_F(PackageTest, SignatureCoversVersionChecksumMinimumAndSizeButNotTheShownTexts) {
  const auto signed_m = manifest_for(kExe);
  // One signature, made for the unchanged manifest and the 21 bytes of kExe, goes into each
  // package below, so the outcome tells whether the changed value is part of the signed message.
  const std::string sig = key_.signature_file(signed_m, kExe.size());
  struct Case {
    std::string name;
    std::function<void(PackageManifest&)> change;
    std::string executable;
    bool verifies;
  };
  // The checksum case turns a first digit 'a' into 'b' and another digit into 'a', so the value
  // differs whatever the digest is. The size case leaves the manifest alone and adds one byte to
  // the executable: 22 bytes against 21 signed.
  const std::vector<Case> cases = {
      {"title", [](PackageManifest& m) { m.title = "Autre titre"; }, kExe, true},
      {"changelog", [](PackageManifest& m) { m.changelog = std::nullopt; }, kExe, true},
      {"release_date", [](PackageManifest& m) { m.release_date = "2030-01-01"; }, kExe, true},
      {"version", [](PackageManifest& m) { m.version = "0.7.1"; }, kExe, false},
      {"minimum", [](PackageManifest& m) { m.min_compatible_version = "0.6.0"; }, kExe, false},
      {"checksum", [](PackageManifest& m) { m.checksum_sha256[0] = m.checksum_sha256[0] == 'a' ? 'b' : 'a'; }, kExe,
       false},
      {"size", [](PackageManifest&) {}, kExe + "!", false},
  };
  for (const auto& c : cases) {
    auto m = signed_m;
    c.change(m);
    write_package(path(c.name + ".nvs"), {stored("manifest.json", manifest_text(m)), deflated("nivaloe", c.executable),
                                          stored("manifest.sig", sig)});
    EXPECT_EQ(refusal(path(c.name + ".nvs")), c.verifies ? "accepté" : kInvalid) << c.name;
  }
}

// A package can break several rules, and the message shows which check came first. The altered
// manifests keep good_sig, which no longer matches them, yet the refusal concerns the manifest: it
// is checked before the signature.
TEST_F(PackageTest, RefusalsInTheOrderOfTheChecks) {
  const auto m = manifest_for(kExe);
  const auto good_manifest = stored("manifest.json", manifest_text(m));
  const auto good_sig = stored("manifest.sig", key_.signature_file(m, kExe.size()));
  auto with_manifest = [&](const std::string& text) { return stored("manifest.json", text); };
  auto sig_text = [&](const std::string& text) { return stored("manifest.sig", text); };
  // This signature is valid for the good manifest and size, so the cases that use it with format 2
  // or key nvs-key-99 can be refused for that one field only.
  const std::string b64 = crypto::base64_encode(std::string_view(key_.sign(package_signed_message(m, kExe.size()))));
  struct Case {
    std::string name;
    std::vector<xlsx::testing::ZipEntry> entries;
    std::string expected;
  };
  // Names are matched exactly: "Nivaloe" is not the executable, and a type with a trailing space
  // is unknown. A byte order mark, spaces around the base64 and a final line break are tolerated
  // in manifest.sig. In root_wins the payload copy comes first but has 23 bytes; had it been
  // chosen, the signed size of 21 would not match, so acceptance proves that the root entry was
  // taken.
  const std::vector<Case> cases = {
      {"unsigned",
       {good_manifest, deflated("nivaloe", kExe)},
       "Mise à jour refusée : le paquet n'est pas signé. Téléchargez la mise à jour depuis "
       "https://nivaloe.invalid/nvs/."},
      {"no_manifest", {deflated("nivaloe", kExe), good_sig}, "Le paquet ne contient pas de fichier 'manifest.json'"},
      {"bad_json",
       {with_manifest(R"({"type":"nvs-update","version":"1.0.0"})"), deflated("nivaloe", kExe), good_sig},
       "Manifeste JSON invalide : missing field `checksum_sha256`"},
      {"twice",
       {with_manifest(R"({"type":"nvs-update","version":"1.0.0","version":"1.0.1","checksum_sha256":"a"})"),
        deflated("nivaloe", kExe), good_sig},
       "Manifeste JSON invalide : "},
      {"type",
       {with_manifest(R"({"type":"nvs-update ","version":"1.0.0","checksum_sha256":"a"})"), deflated("nivaloe", kExe),
        good_sig},
       "Type de paquet inconnu : 'nvs-update ' (attendu: 'nvs-update')"},
      {"no_exe", {good_manifest, deflated("Nivaloe", kExe), good_sig}, "L'archive ne contient pas l'exécutable 'nivaloe'"},
      {"format", {good_manifest, deflated("nivaloe", kExe), sig_text(R"({"format":2,"key_id":"nvs-key-01","signature":")" + b64 + "\"}")},
       "Mise à jour refusée : format de signature inconnu (2)."},
      {"unknown_key",
       {good_manifest, deflated("nivaloe", kExe),
        sig_text(R"({"format":1,"key_id":"nvs-key-99","signature":")" + b64 + "\"}")},
       "Mise à jour refusée : signé par une clé inconnue (« nvs-key-99 »)."},
      {"not_base64",
       {good_manifest, deflated("nivaloe", kExe), sig_text(R"({"format":1,"key_id":"nvs-key-01","signature":"@@"})")},
       "Mise à jour refusée : signature illisible."},
      {"not_json", {good_manifest, deflated("nivaloe", kExe), sig_text("signature")}, "Mise à jour refusée : signature illisible ("},
      {"bom_and_line_break",
       {good_manifest, deflated("nivaloe", kExe),
        sig_text("\xEF\xBB\xBF" R"({"format":1,"key_id":"nvs-key-01","signature":" )" + b64 + " \"}\n")},
       "accepté"},
      {"payload_folder", {good_manifest, deflated("payload/nivaloe", kExe), good_sig}, "accepté"},
      {"root_wins", {good_manifest, deflated("payload/nivaloe", kExe + "xx"), deflated("nivaloe", kExe), good_sig}, "accepté"},
  };
  for (const auto& c : cases) {
    write_package(path(c.name + ".nvs"), c.entries);
    const std::string got = refusal(path(c.name + ".nvs"));
    // Only the beginning is compared, since some messages end with details from the JSON parser.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
  // A missing file has its own message with the path, while an empty file and plain text are both
  // reported as an unreadable archive.
  EXPECT_EQ(refusal(path("absent.nvs")), "Fichier de paquet introuvable : " + path("absent.nvs").string());
  nvs::testing::write_file(path("empty.nvs"), "");
  EXPECT_TRUE(refusal(path("empty.nvs")).starts_with("Archive .nvs illisible ou corrompue : "));
  nvs::testing::write_file(path("text.nvs"), "ceci n'est pas une archive");
  EXPECT_TRUE(refusal(path("text.nvs")).starts_with("Archive .nvs illisible ou corrompue : "));
}

// The running version is 0.6.2-beta.1. The final 0.6.2 ranks above its own beta, 0.6.1 ranks
// below, and "7" is not a full version: the package is still accepted but is not called newer.
TEST_F(PackageTest, NewerOnlyWhenTheVersionParsesAndIsGreater) {
  for (const auto& [version, newer] : std::vector<std::pair<std::string, bool>>{
           {"0.6.2-beta.1", false}, {"0.6.2", true}, {"0.6.1", false}, {"7", false}}) {
    testing::write_signed_package(path("v.nvs"), kExe, manifest_for(kExe, version), key_);
    auto r = inspect(path("v.nvs"));
    ASSERT_TRUE(r) << version;
    EXPECT_EQ(r->is_newer, newer) << version;
  }
}

// Without a table argument the built-in keys apply. The answer is an invalid signature and not an
// unknown key, because the test key uses the id nvs-key-01, which the built-in table also holds.
TEST_F(PackageTest, BuiltInKeysRefuseATestSignature) {
  testing::write_signed_package(path("p.nvs"), kExe, manifest_for(kExe), key_);
  auto r = inspect_package(path("p.nvs"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kInvalid);
}

TEST_F(PackageTest, ExecutableIsReadBackAgainstItsDigestSizeAndCrc) {
  const auto m = manifest_for(kExe);
  testing::write_signed_package(path("ok.nvs"), kExe, m, key_);
  auto ok = inspect(path("ok.nvs"));
  ASSERT_TRUE(ok);
  // The inspection result is all the reader is given: it carries what is needed to find the
  // package again and the values to compare with.
  auto bytes = read_package_executable(*ok);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, kExe);

  // An executable swapped after signing, same size: the signature still matches, the digest not.
  const std::string tampered = "\x7f" "ELF nouvelle versioN";
  // Only the last letter changes, so the size stays at 21 bytes and the signature over the size
  // and the old digest still verifies. This is why the digest must be compared again before the
  // bytes are used.
  write_package(path("tampered.nvs"), {stored("manifest.json", manifest_text(m)), deflated("nivaloe", tampered),
                                       stored("manifest.sig", key_.signature_file(m, kExe.size()))});
  auto t = inspect(path("tampered.nvs"));
  ASSERT_TRUE(t);
  auto read = read_package_executable(*t);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Condensat SHA-256 invalide ! Attendu: " + m.checksum_sha256 +
                              ", Calculé: " + crypto::sha256_hex(std::string_view(tampered)));

  // A wrong CRC in the archive.
  auto entry = deflated("nivaloe", kExe);
  // Flipping one bit of the stored CRC leaves the data itself intact. Inspection accepts the
  // package, and the mismatch appears once the executable is decompressed and read.
  entry.crc ^= 1;
  write_package(path("crc.nvs"), {stored("manifest.json", manifest_text(m)), entry,
                                  stored("manifest.sig", key_.signature_file(m, kExe.size()))});
  auto c = inspect(path("crc.nvs"));
  ASSERT_TRUE(c);
  auto crc = read_package_executable(*c);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error(), "Lecture de l'exécutable échouée : Invalid checksum");
}


// When the child could not be run or gave no report, refusal holds a short diagnostic and peak_kib
// stays at 0.
struct ChildOutcome {
  std::string refusal;
  long peak_kib = 0;
};

// Inspects the package in a child process and reports its refusal and the child's peak memory.
ChildOutcome inspect_in_child(const fs::path& package, const std::vector<crypto::SigningKey>& table) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe", 0};
  // The peak reported by getrusage belongs to the whole process and does not go down, so
  // inspecting here would mix the cases. The child leaves with _exit, which skips the exit
  // handlers and the stream buffers it inherited from the test program.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto r = inspect_package(package, table);
    std::string out = r ? std::string("accepté") : r.error().display();
    // Usage is read after the inspection, so the peak includes whatever was inflated. On Linux
    // ru_maxrss is in KiB.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // The number goes first because it cannot contain a line break, whereas the refusal might; the
    // parent can then cut at the first one.
    out = std::to_string(usage.ru_maxrss) + "\n" + out;
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // The loop ends at end of file, which comes only because the parent has closed its own write
  // end. Reading before waitpid also keeps a child with a long message from blocking on a full
  // pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto line = text.find('\n');
  // No line break means that the child ended before it wrote its report, for instance killed by a
  // signal, so its raw wait status is given instead.
  if (line == std::string::npos) return {"l'enfant n'a rien dit (statut " + std::to_string(status) + ")", 0};
  // For example, "51200\naccepté" gives the refusal "accepté" and a peak of 51200 KiB.
  return {text.substr(line + 1), std::stol(text.substr(0, line))};
}

TEST_F(PackageTest, EntriesReadWholeAreRefusedAboveTheirCapWithoutBeingInflated) {
  const auto m = manifest_for(kExe);
  const auto good_manifest = stored("manifest.json", manifest_text(m));
  const auto good_sig = stored("manifest.sig", key_.signature_file(m, kExe.size()));
  constexpr std::uint64_t k400MB = 400'000'000;
  auto lying = [](xlsx::testing::ZipEntry e) {
    // The cap has to count the bytes as they are inflated: a test of the declared 100 bytes alone
    // would let this entry through.
    e.declared_size = 100;  // the directory says small; the data says otherwise
    return e;
  };
  const std::string manifest_too_big = "Lecture du manifeste impossible : manifest.json dépasse 1 Mio une fois décompressé";
  struct Case {
    std::string name;
    std::vector<xlsx::testing::ZipEntry> entries;
    std::string expected;
  };
  // The last case pads the manifest with spaces to exactly 1048576 bytes and is accepted, so the
  // cap is inclusive. Trailing spaces are valid JSON, and the signature covers the values, not the
  // manifest's text.
  const std::vector<Case> cases = {
      {"manifest_400MB", {xlsx::testing::zeros("manifest.json", k400MB), deflated("nivaloe", kExe), good_sig},
       manifest_too_big},
      {"manifest_400MB_said_small", {lying(xlsx::testing::zeros("manifest.json", k400MB)), deflated("nivaloe", kExe), good_sig},
       manifest_too_big},
      {"signature_400MB", {good_manifest, deflated("nivaloe", kExe), xlsx::testing::zeros("manifest.sig", k400MB)},
       "Lecture de la signature impossible : manifest.sig dépasse 64 Kio une fois décompressé"},
      {"manifest_of_1MiB", {stored("manifest.json", manifest_text(m) + std::string((1 << 20) - manifest_text(m).size(), ' ')),
                            deflated("nivaloe", kExe), good_sig},
       "accepté"},
  };
  for (const auto& c : cases) {
    write_package(path(c.name + ".nvs"), c.entries);
    const ChildOutcome got = inspect_in_child(path(c.name + ".nvs"), table_);
    EXPECT_EQ(got.refusal, c.expected) << c.name;
    // A failed child reports 0, which would pass the upper limit below without having measured
    // anything.
    EXPECT_GT(got.peak_kib, 0) << c.name;
    // The limit is 204800 KiB, while 400,000,000 bytes held in memory would need about 390,625
    // KiB. Staying below it shows that the entry was not inflated whole.
    EXPECT_LT(got.peak_kib, 200 * 1024) << c.name;
  }
}

}  // namespace
}  // namespace nvs::update
