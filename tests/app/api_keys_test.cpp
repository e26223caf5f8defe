/*
 * Checks how an API key is found, reported and stored. Lookup tries the environment variable, then
 * Clee.API key files in folders going up from the registered data folder, the current folder and
 * the program's folder; storing replaces the first usable existing file or creates one in the data
 * folder. The fixture gives each test its own current folder, file name and variable, because the
 * data folder, the environment and the current folder are shared by the whole process. The last
 * tests kill a child in the middle of its writes and check that the start-up cleanup leaves one
 * whole key.
 */
#include "app/api_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/killed_child.h"
#include "support/sandbox.h"

namespace nvs {
namespace {

namespace fs = std::filesystem;
using nvs::testing::read_file;
using nvs::testing::ScratchDir;
using nvs::testing::write_file;

// The data folder registered for the whole test program: six levels deep inside its scratch root,
// so that the root is one level too far to be searched through this base.
const fs::path& registered_root() {
  // Function-level statics are built once, on first use, so every later call returns the same root
  // and the data folder is registered a single time.
  static ScratchDir root("nvs-keys-data");
  static const bool registered = [] {
    fs::create_directories(root.path() / "a/b/c/d/e/f");
    register_api_key_data_dir(root.path() / "a/b/c/d/e/f");
    return true;
  }();
  (void)registered;
  return root.path();
}

fs::path data_dir() { return registered_root() / "a/b/c/d/e/f"; }

// Each test works in its own current folder, with its own key file and variable names.
class ApiKeys : public ::testing::Test {
 protected:
  // The test's own name goes into the file and variable names, so a key left in the shared data
  // folder by one test cannot answer another's lookup. The variable is cleared in case the
  // surrounding environment defines it.
  void SetUp() override {
    registered_root();
    saved_cwd_ = fs::current_path();
    fs::current_path(cwd_.path());
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    file_name_ = "API.T" + name + ".env";
    env_name_ = "NVS_TEST_KEY_" + name;
    spec_ = ApiKeySpec{"Groq", file_name_, env_name_, "https://console.groq.com/keys"};
    ::unsetenv(env_name_.c_str());
  }
  void TearDown() override {
    // The old folder is restored first, so the process no longer stands in cwd_ when that member
    // is destroyed after TearDown.
    fs::current_path(saved_cwd_);
    ::unsetenv(env_name_.c_str());
    std::error_code ec;
    // Only this test's file is removed, since the folder is shared. The error code form is used so
    // that a failed removal does not throw.
    fs::remove_all(data_dir() / "Clee.API" / file_name_, ec);
  }

  fs::path data_key_file() const { return data_dir() / "Clee.API" / file_name_; }
  fs::path cwd_key_file() const { return cwd_.path() / "Clee.API" / file_name_; }

  ScratchDir cwd_{"nvs-keys-cwd"};
  fs::path saved_cwd_;
  std::string file_name_;
  std::string env_name_;
  ApiKeySpec spec_{};
};

TEST(ParseApiKeyText, Cases) {
  struct Case {
    std::string text;
    std::optional<std::string> key;
  };
  // Lines are trimmed, including Unicode spaces, and blank lines and those starting with # are
  // skipped. The value follows the first equals sign, so a=b=c gives b=c. Quotes are stripped at
  // both ends without having to match, then the value is trimmed again. A line left empty by this
  // does not end the search: K= is passed over and K2=v2 answers.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"gsk_abc", "gsk_abc"},
      {"  gsk_abc  \r\n", "gsk_abc"},
      {"# commentaire\n\n   \n# autre", std::nullopt},
      {"# commentaire\r\n\r\nGROQ=gsk_1\r\n", "gsk_1"},
      {"NAME=\"quoted\"", "quoted"},
      {"a=b=c", "b=c"},
      {"K='mixed\"", "mixed"},
      {"K = ' spaced ' ", "spaced"},
      {"\"\"''\nsecond", "second"},
      {"K=\nK2=v2", "v2"},
      {"\u00A0\u2003key\u3000", "key"},
      {"  #not=key\nreal", "real"},
      {"=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_api_key_text(c.text), c.key) << c.text;
}

TEST_F(ApiKeys, CandidatesTakeSixFoldersPerBaseWithoutRepeats) {
  const auto list = api_key_file_candidates(file_name_);
  const std::vector<std::string> levels = {"a/b/c/d/e/f", "a/b/c/d/e", "a/b/c/d", "a/b/c", "a/b", "a"};
  ASSERT_GE(list.size(), 7u);
  // Three bases with six folders each give at most 18 paths; fewer remain when the bases share
  // folders.
  ASSERT_LE(list.size(), 18u);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(list[i], registered_root() / levels[i] / "Clee.API" / file_name_);
  }
  EXPECT_EQ(list[6], cwd_key_file());
  // Going up from f, the six folders are f, e, d, c, b and a; the root would be the seventh.
  EXPECT_EQ(std::count(list.begin(), list.end(), registered_root() / "Clee.API" / file_name_), 0);
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) EXPECT_NE(list[i], list[j]);
  }
  const auto exe_dir = platform::current_exe_path()->parent_path();
  EXPECT_NE(std::find(list.begin(), list.end(), exe_dir / "Clee.API" / file_name_), list.end());
}

TEST_F(ApiKeys, RepeatedFoldersStillCountAmongTheSix) {
  // The current folder is the data folder: its six folders are all repeats and add nothing.
  fs::current_path(data_dir());
  // Skipped repeats are not replaced by folders further up. Otherwise the current folder's climb
  // would go on to the root, which must stay absent, and the program's folder would not come at
  // index 6.
  const auto list = api_key_file_candidates(file_name_);
  const auto exe_dir = platform::current_exe_path()->parent_path();
  EXPECT_EQ(list[6], exe_dir / "Clee.API" / file_name_);
  EXPECT_EQ(std::count(list.begin(), list.end(), registered_root() / "Clee.API" / file_name_), 0);
}

TEST_F(ApiKeys, VariableComesFirstThenFirstReadableFile) {
  write_file(cwd_key_file(), "# clé\nGROQ_KEY=\"file-key-1234\"\n");
  ::setenv(env_name_.c_str(), "  env-key-9876 ", 1);
  auto from_env = lookup_api_key(spec_);
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(from_env->value, "env-key-9876");
  EXPECT_FALSE(from_env->file.has_value());
  EXPECT_TRUE(api_key_env_present(env_name_));

  ::setenv(env_name_.c_str(), "   ", 1);
  EXPECT_FALSE(api_key_env_present(env_name_));
  auto from_file = lookup_api_key(spec_);
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file->value, "file-key-1234");
  EXPECT_EQ(from_file->file, cwd_key_file());

  ::setenv(env_name_.c_str(), "k\xFF", 1);  // not valid UTF-8
  EXPECT_FALSE(api_key_env_present(env_name_));
  EXPECT_EQ(lookup_api_key(spec_)->value, "file-key-1234");
}

// The data folder's candidate comes before the current folder's. A directory in its place or bytes
// that are not UTF-8 make it unreadable, and the search moves on to the next candidate.
TEST_F(ApiKeys, UnreadableCandidatesArePassedOver) {
  fs::create_directories(data_key_file());  // a folder in place of the file
  write_file(cwd_key_file(), "later-key");
  EXPECT_EQ(lookup_api_key(spec_)->value, "later-key");
  fs::remove_all(data_key_file());
  write_file(data_key_file(), "bad\xC3");  // not UTF-8
  EXPECT_EQ(lookup_api_key(spec_)->value, "later-key");
}

// A file that can be read but holds no key stops the search, unlike an unreadable one. The later
// file has a valid key, yet the error names the empty file so that the user knows which one to
// fill.
TEST_F(ApiKeys, FirstReadableFileWithoutKeyIsAnError) {
  write_file(data_key_file(), "# rien ici\n\n   \n");
  write_file(cwd_key_file(), "later-key");
  auto r = lookup_api_key(spec_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiKeyErrorKind::EmptyFile);
  EXPECT_EQ(fmt_api_key_error(r.error()), "Le fichier " + data_key_file().string() +
                                              " existe mais est vide. Collez-y la clé Groq obtenue sur "
                                              "https://console.groq.com/keys (la clé seule "
                                              "suffit, ou la forme CLE=valeur).");
}

TEST_F(ApiKeys, MissingKeyMessage) {
  auto r = lookup_api_key(spec_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiKeyErrorKind::Missing);
  EXPECT_EQ(r.error().message,
            "Attendu un fichier Clee.API/" + file_name_ +
                " à la racine du projet (ou la variable d'environnement " + env_name_ +
                "). Générez une clé sur https://console.groq.com/keys puis collez-la dans ce "
                "fichier.");
}

TEST_F(ApiKeys, KeyFileTooFarAboveTheBaseIsNotFound) {
  write_file(registered_root() / "Clee.API" / file_name_, "too-far");
  EXPECT_FALSE(lookup_api_key(spec_).ok());
  // TearDown does not clean this folder, so it is removed here. The check above is an EXPECT,
  // which does not return early, so this line runs even when it fails.
  fs::remove_all(registered_root() / "Clee.API");
}

TEST_F(ApiKeys, StatusNeverCarriesTheKey) {
  write_file(cwd_key_file(), "secret-abcdef");
  const KeyStatus found = api_key_status(spec_);
  Json record = Json::object();
  serialize_api_key_status_entry(record, found);
  // The hint shows the last four characters, cdef, and the length covers the whole key:
  // secret-abcdef has 13 characters.
  EXPECT_EQ(record.dump(), R"({"key":{"configured":true,"hint":"…cdef","length":13,"source_path":")" +
                               cwd_key_file().string() + R"(","problem":null}})");

  write_file(cwd_key_file(), "éàb");
  const KeyStatus short_key = api_key_status(spec_);
  EXPECT_EQ(short_key.hint, "…éàb");
  // Length counts characters, not bytes: these three take five bytes in UTF-8.
  EXPECT_EQ(short_key.length, 3u);

  ::setenv(env_name_.c_str(), "env-secret-wxyz", 1);
  const KeyStatus env = api_key_status(spec_);
  EXPECT_TRUE(env.configured);
  // A key from the variable has no source path, even though a key file is also present.
  EXPECT_FALSE(env.source_path.has_value());

  ::unsetenv(env_name_.c_str());
  fs::remove(cwd_key_file());
  const KeyStatus none = api_key_status(spec_);
  Json empty = Json::object();
  serialize_api_key_status_entry(empty, none);
  EXPECT_EQ(empty["key"]["configured"], false);
  EXPECT_TRUE(empty["key"]["hint"].is_null());
  EXPECT_TRUE(empty["key"]["length"].is_null());
  EXPECT_TRUE(empty["key"]["source_path"].is_null());
  // With no key found, the status carries the same text as the lookup error, so both have to be
  // built from the same message.
  EXPECT_EQ(empty["key"]["problem"], lookup_api_key(spec_).error().message);
}

TEST_F(ApiKeys, StoreRefusesBadPastes) {
  const std::string too_long = std::string(513, 'k');
  struct Case {
    std::string pasted;
    std::string message;
  };
  // The paste is first parsed like a key file, so a lone comment counts as empty. Spaces are
  // checked before length: the 513-character key followed by a space and x gets the message about
  // spaces, not the one about length.
  const std::vector<Case> cases = {
      {"", "Collez la clé dans le champ : il est vide."},
      {"  # juste un commentaire\n", "Collez la clé dans le champ : il est vide."},
      {"abc def",
       "Cette clé contient un espace ou un retour à la ligne. Vérifiez la copie : une clé est d'un seul "
       "tenant."},
      {"abc\u00A0def",
       "Cette clé contient un espace ou un retour à la ligne. Vérifiez la copie : une clé est d'un "
       "seul tenant."},
      {too_long + " x",
       "Cette clé contient un espace ou un retour à la ligne. Vérifiez la copie : une clé est d'un "
       "seul tenant."},
      {too_long,
       "Ce texte fait 513 caractères : c'est trop long pour une clé (512 au maximum). Vérifiez que vous "
       "n'avez pas collé toute la page."},
  };
  for (const auto& c : cases) {
    auto r = store_api_key(spec_, c.pasted);
    ASSERT_FALSE(r.ok()) << c.pasted;
    EXPECT_EQ(r.error().kind, ApiKeyErrorKind::InvalidKey);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Refusal comes before any writing, so no key file appears.
  EXPECT_FALSE(fs::exists(data_key_file()));
}

TEST_F(ApiKeys, StoreWritesTheBareKeyInTheDataFolderWithPrivateModes) {
  // Removing the folder makes the store create it, so that the folder's mode can be checked as
  // well as the file's.
  fs::remove_all(data_dir() / "Clee.API");
  // With a zero mask, the modes checked below can only come from the store itself. The old mask is
  // put back before the first assertion, so a failure cannot leave it changed for later tests.
  const mode_t old_mask = ::umask(0);
  auto r = store_api_key(spec_, "  GROQ_API_KEY=gsk_first  \n");
  ::umask(old_mask);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), data_key_file());
  // Only the key and a line end are kept; the name before the equals sign is dropped.
  EXPECT_EQ(read_file(data_key_file()), "gsk_first\n");
  EXPECT_EQ(fs::status(data_dir() / "Clee.API").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(data_key_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  write_file(data_key_file(), "# old comment\nOLD=1\n");
  ASSERT_TRUE(store_api_key(spec_, std::string(512, 'z')).ok());
  // The file is replaced whole: the old comment and the old entry are gone, and the limit of 512
  // characters is itself accepted.
  EXPECT_EQ(read_file(data_key_file()), std::string(512, 'z') + "\n");

  std::string accented;
  for (int i = 0; i < 512; ++i) accented += "é";
  ASSERT_TRUE(store_api_key(spec_, accented).ok());  // 512 characters, 1024 bytes
  EXPECT_EQ(lookup_api_key(spec_)->value, accented);
}

TEST_F(ApiKeys, StoreNeverWritesThroughALinkAtTheKeyFile) {
  // A link placed where the key goes, toward a file of the user's.
  const fs::path victim = registered_root() / "victime.txt";
  write_file(victim, "contenu à garder\n");
  fs::create_directories(data_key_file().parent_path());
  // Creating a symlink fails if the name is already taken, so any earlier file is removed first.
  fs::remove(data_key_file());
  fs::create_symlink(victim, data_key_file());
  auto r = store_api_key(spec_, "gsk_lien");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(read_file(victim), "contenu à garder\n");
  // The link itself is replaced by a regular file with private modes. Opening the path for writing
  // would have followed the link and overwritten the other file.
  EXPECT_FALSE(fs::is_symlink(data_key_file()));
  EXPECT_EQ(read_file(data_key_file()), "gsk_lien\n");
  EXPECT_EQ(fs::status(data_key_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ApiKeys, StoreReplacesTheFirstExistingKeyFile) {
  write_file(cwd_key_file(), "old\n");
  auto r = store_api_key(spec_, "new-key");
  ASSERT_TRUE(r.ok());
  // The data folder is searched first but holds no key file, so the existing file in the current
  // folder is reused. Creating a new one in the data folder would leave two files with different
  // keys.
  EXPECT_EQ(r.value(), cwd_key_file());
  EXPECT_EQ(read_file(cwd_key_file()), "new-key\n");
  EXPECT_FALSE(fs::exists(data_key_file()));
  EXPECT_EQ(api_key_env_override_message(r.value(), env_name_),
            "Clé écrite dans " + cwd_key_file().string() + ", mais la variable d'environnement " + env_name_ +
                " est définie sur ce poste et reste prioritaire. Supprimez-la pour que cette clé serve.");
}

TEST_F(ApiKeys, StoreReportsAFolderThatCannotBeCreated) {
  // A plain file stands where the key folder should be.
  fs::remove_all(data_dir() / "Clee.API");
  write_file(data_dir() / "Clee.API", "not a folder");
  auto r = store_api_key(spec_, "k1");
  // Cleanup comes before the assertions, because a plain file left here would keep later tests
  // from creating the key folder.
  fs::remove(data_dir() / "Clee.API");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiKeyErrorKind::StoreFailed);
  // Searching backwards from position 0 is a prefix test. The end of the message is not compared,
  // since it gives the cause of the failure.
  EXPECT_EQ(r.error().message.rfind(
                "Le dossier " + (data_dir() / "Clee.API").string() + " n'a pas pu être créé : ", 0),
            0u)
      << r.error().message;
}

TEST_F(ApiKeys, CandidatesOwnedByAnotherUserAreIgnored) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const uid_t stranger = 4242;
  // The planted file sits at the first candidate, so it would win if ownership were not checked.
  write_file(data_key_file(), "planted-key");
  ASSERT_EQ(::chown(data_key_file().c_str(), stranger, stranger), 0);
  write_file(cwd_key_file(), "own-key");
  EXPECT_EQ(lookup_api_key(spec_)->value, "own-key");

  // Writing passes over the foreign file too.
  auto r = store_api_key(spec_, "fresh-key");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), cwd_key_file());
  EXPECT_EQ(read_file(data_key_file()), "planted-key");

  // A foreign key folder is distrusted as a whole.
  fs::remove(cwd_key_file());
  ASSERT_EQ(::chown(cwd_key_file().parent_path().c_str(), stranger, stranger), 0);
  // This file is created by the test's own user, so only the owner of its folder can rule it out.
  // The data folder's file still belongs to the stranger, which leaves no usable candidate.
  write_file(cwd_key_file(), "in-foreign-folder");
  EXPECT_FALSE(lookup_api_key(spec_).ok());
}

TEST_F(ApiKeys, TheStartRemovesStrayCopiesOfKeysAndOfTheLocalKeyOnly) {
  ScratchDir config("nvs-keys-config");
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because the pointer returned by getenv may no longer be valid once setenv
  // changes the variable.
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  // A program that has run and been waited for gives a process number that really existed and has
  // ended, so the copies named after it have no running writer.
  const pid_t ended = nvs::testing::start_program("/bin/true", {});
  ASSERT_EQ(nvs::testing::wait_program(ended), 0);
  const std::string dead = std::to_string(ended);
  const fs::path local = config.path() / "nivaloe";
  write_file(local / "cle-locale", "k");
  write_file(local / ("cle-locale.tmp-" + dead + "-0"), "k");
  // The real key files stand beside their copies in the folders searched, so the checks show both
  // that copies go and that the keys stay.
  write_file(cwd_key_file(), "gsk_garde\n");
  write_file(cwd_key_file().string() + ".tmp-" + dead + "-3", "gsk_copie\n");
  const fs::path data_copy = data_key_file().string() + ".tmp-" + dead + "-1";
  write_file(data_copy, "gsk_copie\n");

  remove_stray_key_copies();
  // The variable is restored before the checks, and removed if it was not set before, so other
  // tests see the environment unchanged.
  if (saved)
    ::setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  const auto names = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  };
  EXPECT_EQ(names(local), std::vector<std::string>{"cle-locale"});
  EXPECT_EQ(names(cwd_key_file().parent_path()), std::vector<std::string>{file_name_});
  EXPECT_FALSE(fs::exists(data_copy));
  EXPECT_EQ(read_file(cwd_key_file()), "gsk_garde\n");
}

// Key writes cut by a kill: the child stores keys in turn into the key file of its current folder.
const ApiKeySpec kCutSpec{"Groq", "API.Tcoupure.env", "NVS_TEST_KEY_COUPURE",
                          "https://console.groq.com/keys"};

// A folder that does not exist yet gives an empty list instead of an exception. Names are sorted
// because directory order is unspecified.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Run only as the child of the test below.
TEST(KilledKeyWrite, DISABLED_ChildStoresKeysUntilKilled) {
  const auto files = nvs::testing::killed_child_files();
  if (!files) GTEST_SKIP();
  fs::current_path(files->db);
  ::unsetenv(std::string(kCutSpec.env_var).c_str());
  // The mark is written just before the loop, so a kill that waits for it lands while keys are
  // being stored.
  write_file(files->mark, "writes");
  for (int i = 0;; ++i) (void)store_api_key(kCutSpec, "gsk_" + std::to_string(i));
}

TEST_F(ApiKeys, AKeyWriteCutShortLeavesTheKeyWholeAndNoCopyAfterTheNextStart) {
  const fs::path folder = cwd_.path() / "Clee.API";
  nvs::testing::KillDelays delays(30);
  int cut_with_a_copy = 0;
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    ASSERT_TRUE(nvs::testing::kill_child_after_mark("KilledKeyWrite.DISABLED_ChildStoresKeysUntilKilled",
                                                    cwd_.path(), cwd_.path() / "mark", delays.next()));
    // More than one name means that the kill left a temporary copy beside the key. The count is
    // only recorded, not asserted, because timing decides where each kill falls.
    if (names_in(folder).size() > 1) ++cut_with_a_copy;
    // This stands for the next start of the program. It finds the folder because the fixture made
    // cwd_ the current folder.
    remove_stray_key_copies();
    const auto names = names_in(folder);
    if (names.empty()) continue;  // cut before the first key was in place
    ASSERT_EQ(names, std::vector<std::string>{"API.Tcoupure.env"});
    const std::string key = read_file(folder / "API.Tcoupure.env");
    // After gsk_ the first character that is not a digit must be the last one, the line end. For
    // gsk_27 and its line end, that is position 6 of 7 characters. A cut key lacks the line end,
    // and the remains of a longer one would put another character after it.
    EXPECT_TRUE(key.starts_with("gsk_") && key.ends_with("\n") &&
                key.find_first_not_of("0123456789", 4) == key.size() - 1)
        << key;
    EXPECT_EQ(fs::status(folder / "API.Tcoupure.env").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  RecordProperty("kills_that_left_a_copy", cut_with_a_copy);
}

}  // namespace
}  // namespace nvs
