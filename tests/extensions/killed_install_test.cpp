// Installations and updates cut by a kill at random moments: no scan ever lists part of an
// extension, and after the next start the extension is whole, in one of its versions, or absent.

#include <map>

#include "catalogue_fixture.h"
#include "extensions/enabling.h"
#include "extensions/install.h"
#include "support/killed_child.h"

namespace nvs::testing {
namespace {

using extensions::ExtensionInfo;
using extensions::ExtensionState;

const std::vector<std::string> kVersions = {"1.0.0", "2.0.0", "3.0.0"};

// Every file of a version: its manifest, the library and enough panel pages that unpacking them
// takes a while.
std::map<std::string, std::string> version_files(const std::string& version) {
  std::map<std::string, std::string> files;
  std::string manifest = manifest_json("demo");
  manifest.replace(manifest.find("1.0.0"), 5, version);
  files["manifest.json"] = manifest;
  files["lib/demo.so"] = read_file(test_extension("normal"));
  for (int i = 0; i < 150; ++i)
    files["ui/page-" + std::to_string(i) + ".html"] =
        std::string(4096, static_cast<char>('a' + i % 26)) + version;
  return files;
}

std::string version_archive(const std::string& version) {
  std::vector<ZipEntry> entries;
  for (const auto& [name, content] : version_files(version))
    entries.push_back(xlsx::testing::stored(name, content));
  return zip_of(entries);
}

// Every regular file under a folder, by its path relative to it.
std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).generic_string()] = read_file(e.path());
  return files;
}

// Names left in a folder by work that did not end: transient folders and temporary copies.
std::vector<std::string> leftovers_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with('.') || name.ends_with(".ancien") || name.find(".tmp-") != std::string::npos)
      names.push_back(name);
  }
  return names;
}

class KilledInstall : public CatalogueTest {
 protected:
  // In the child: the parent's data folder, scanned by a host of its own.
  bool as_child() {
    files = killed_child_files();
    if (!files) return false;
    data = files->db;
    host = make_host();
    scanned();
    return true;
  }

  // Installs the versions in turn until the process is killed.
  void install_in_turn() {
    std::vector<extensions::CatalogueEntry> entries;
    for (const auto& v : kVersions) entries.push_back(publish("demo", v, version_archive(v)));
    write_file(files->mark, "installations");
    for (std::size_t i = 0;; ++i) {
      set_catalogue({entries[i % entries.size()]});
      (void)extensions::install_extension(*host, "demo", source);
    }
  }

  // The extension steps of the next start, then a fresh host and its first scan.
  std::vector<ExtensionInfo> next_start() {
    const auto quiet = [](std::string_view) {};
    extensions::apply_staged_extension_updates(data, quiet, quiet);
    extensions::remove_withdrawn_extensions(data, quiet, quiet);
    host = make_host();
    scanned();
    return extensions::snapshot_extensions(*host);
  }

  // What a scan lists is the whole extension in one of its versions, in its own folder, or nothing.
  void expect_whole_or_absent(const std::vector<ExtensionInfo>& listed) {
    const fs::path folder = data / "extensions" / "demo";
    ASSERT_LE(listed.size(), 1u);
    if (listed.empty()) {
      EXPECT_FALSE(fs::exists(folder));
      return;
    }
    const ExtensionInfo& info = listed.front();
    EXPECT_EQ(info.dir, folder.string());
    ASSERT_NE(std::find(kVersions.begin(), kVersions.end(), info.version), kVersions.end()) << info.version;
    EXPECT_EQ(files_under(folder), version_files(info.version)) << info.version;
  }

  // After the start: nothing transient is left, and a listed extension switches on and off.
  void expect_settled(const std::vector<ExtensionInfo>& listed) {
    EXPECT_EQ(leftovers_in(data / "extensions"), std::vector<std::string>{});
    EXPECT_EQ(leftovers_in(data / "extensions-en-attente"), std::vector<std::string>{});
    EXPECT_EQ(leftovers_in(data), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(data / "extensions-en-attente" / "demo"));
    if (listed.empty()) return;
    auto on = extensions::set_extension_enabled_blocking(*host, "demo", true);
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(on->state, ExtensionState::active()) << on->state.detail;
    ASSERT_TRUE(extensions::set_extension_enabled_blocking(*host, "demo", false).ok());
  }

  // Kills the child test at random moments, each time looking at what the scan and the next start find.
  void kill_at_random_moments(const std::string& child_test, int kills) {
    KillDelays delays(200);
    for (int k = 0; k < kills; ++k) {
      SCOPED_TRACE("kill " + std::to_string(k));
      ASSERT_TRUE(kill_child_after_mark(child_test, data, dir.path() / "mark", delays.next()))
          << "the child never started its installations";
      host = make_host();
      expect_whole_or_absent(extensions::snapshot_extensions(scanned()));
      const auto listed = next_start();
      expect_whole_or_absent(listed);
      expect_settled(listed);
    }
  }

  std::optional<KilledChildFiles> files;
};

// Run only as the child of the tests below.
TEST_F(KilledInstall, DISABLED_ChildInstallsUntilKilled) {
  if (!as_child()) GTEST_SKIP();
  install_in_turn();
}

TEST_F(KilledInstall, DISABLED_ChildStagesOverTheLoadedLibraryUntilKilled) {
  if (!as_child()) GTEST_SKIP();
  ASSERT_TRUE(extensions::set_extension_enabled_blocking(*host, "demo", true).ok());
  install_in_turn();
}

TEST_F(KilledInstall, FirstInstallationsAndUpdatesLeaveTheExtensionWholeOrAbsent) {
  kill_at_random_moments("KilledInstall.DISABLED_ChildInstallsUntilKilled", 12);
}

TEST_F(KilledInstall, StagedUpdatesLeaveTheInstalledVersionWholeAndTheNextStartAppliesAWholeOne) {
  const auto first = publish("demo", "1.0.0", version_archive("1.0.0"));
  set_catalogue({first});
  ASSERT_TRUE(extensions::install_extension(*host, "demo", source).ok());
  kill_at_random_moments("KilledInstall.DISABLED_ChildStagesOverTheLoadedLibraryUntilKilled", 8);
  // The staged child always finds an installed version to load, so one is there after every start.
  EXPECT_EQ(extensions::snapshot_extensions(*host).size(), 1u);
}

}  // namespace
}  // namespace nvs::testing
