// The registry: the scan of the two roots, manifests and states, the JSON form, extensions.json, the
// folder swap and what the start settles of a cut one.

#include <gtest/gtest.h>

#include <algorithm>

#include "extension_fixture.h"
#include "extensions/enabling.h"
#include "extensions/manifest.h"

namespace nvs::testing {
namespace {

using extensions::ExtensionState;
using Kind = extensions::ExtensionState::Kind;

TEST_F(ExtensionTest, NoExtensionsFolderListsNothing) {
  EXPECT_EQ(extensions::extension_list_json(extensions::snapshot_extensions(scanned())), "[]");
}

// The manifest gives its keys out of order and adds an unknown one, "inconnu". The entry still
// comes out in one fixed order, without that key, followed by what the registry adds: dir,
// enabled, state and last_backup. The whole string is compared, so a new or moved field in the
// JSON form must be added here too.
TEST_F(ExtensionTest, EntryJsonCarriesTheManifestInItsFieldOrder) {
  const auto folder = data / "extensions" / "demo";
  write_file(folder / "manifest.json",
             R"({"permissions":["db_read","network"],"hook":"map_view","id":"demo","name":"Démo",)"
             R"("version":"1.0.0","api_version":1,"library":"lib/demo.so","ui_entry":"index.html",)"
             R"("description":"Relevés","inconnu":[1]})");
  scanned();
  EXPECT_EQ(extensions::extension_info_json(info("demo")),
            R"({"id":"demo","name":"Démo","version":"1.0.0","description":"Relevés","api_version":1,)"
            R"("library":"lib/demo.so","ui_entry":"index.html","hook":"map_view",)"
            R"("permissions":["db_read","network"],"dir":")" +
                folder.string() + R"(","enabled":false,"state":{"kind":"Desactivee"},"last_backup":null})");
}

// Three folders lead to three states: a manifest with only the required fields is Desactivee, one
// for another API version is incompatible, and a folder with no manifest is Erreur.
TEST_F(ExtensionTest, ManifestDefaultsAndStatesFromTheFolder) {
  write_file(data / "extensions" / "simple" / "manifest.json", manifest_json("simple"));
  write_file(data / "extensions" / "futur" / "manifest.json",
             R"({"id":"futur","name":"F","version":"2.0","api_version":2,"library":"f.so"})");
  fs::create_directories(data / "extensions" / "vide");
  write_file(data / "extensions" / "fichier", "pas un dossier");
  scanned();
  const auto all = extensions::snapshot_extensions(*host);
  ASSERT_EQ(all.size(), 3u);  // the plain file is no extension

  const auto simple = info("simple");
  // An absent description reads as an empty string, while ui_entry and hook stay without a value,
  // so a reader can tell "not given" from "given empty" only for those two.
  EXPECT_EQ(simple.description, "");
  EXPECT_FALSE(simple.ui_entry.has_value());
  EXPECT_FALSE(simple.hook.has_value());
  EXPECT_TRUE(simple.permissions.empty());
  EXPECT_EQ(simple.state, ExtensionState::desactivee());

  EXPECT_EQ(info("futur").state,
            ExtensionState::incompatible("l'extension cible l'API v2, l'application fournit la v1"));

  // A folder whose manifest can't be read is still listed. Its name falls back to the folder's
  // name, its version to "?" and its api_version to 0, and the reason goes into the state's
  // detail.
  const auto vide = info("vide");
  EXPECT_EQ(vide.name, "vide");
  EXPECT_EQ(vide.version, "?");
  EXPECT_EQ(vide.api_version, 0u);
  EXPECT_EQ(vide.state.kind, Kind::Erreur);
  EXPECT_EQ(vide.state.detail,
            "manifest.json illisible : le dossier ou le fichier n'existe pas (erreur système 2)");
  // Only the start of the detail is searched for: the point here is that an error state writes
  // "detail" beside "kind", where Desactivee writes "kind" alone.
  EXPECT_NE(extensions::extension_info_json(vide).find(
                R"("state":{"kind":"Erreur","detail":"manifest.json illisible : )"),
            std::string::npos);
}

TEST_F(ExtensionTest, OversizedOrDeepManifestsAreRefusedWithoutBeingReadWhole) {
  const std::string plain = manifest_json("juste");
  // Trailing spaces are legal JSON, so padding changes the size and nothing else. This file is
  // exactly 1 << 20 = 1,048,576 bytes and must pass; "gros" below has one byte more and must be
  // refused, which pins the limit as inclusive.
  write_file(data / "extensions" / "juste" / "manifest.json", plain + std::string((1 << 20) - plain.size(), ' '));
  const std::string big = manifest_json("gros");
  write_file(data / "extensions" / "gros" / "manifest.json", big + std::string((1 << 20) + 1 - big.size(), ' '));
  // 55,000 nested arrays take about 110 kB, far under the size limit, so only the depth limit can
  // refuse this file. The unknown key "x" shows that depth counts even in parts the manifest
  // ignores.
  write_file(data / "extensions" / "profond" / "manifest.json",
             R"({"id":"profond","x":)" + std::string(55000, '[') + std::string(55000, ']') + "}");
  scanned();
  EXPECT_EQ(info("juste").state, ExtensionState::desactivee());
  EXPECT_EQ(info("gros").state, ExtensionState::erreur("manifest.json illisible : fichier de plus de 1 Mio"));
  EXPECT_EQ(info("profond").state,
            ExtensionState::erreur("manifest.json illisible : nesting deeper than 256 levels"));
}

TEST_F(ExtensionTest, FolderNamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  // The lone byte E9 is not valid UTF-8. The test needs a file system that stores names as raw
  // bytes, as the usual Linux ones do.
  fs::create_directories(data / "extensions" / "caf\xE9");  // a Latin-1 name
  scanned();
  const auto all = extensions::snapshot_extensions(*host);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "caf\uFFFD");
  // The expected path is joined as text, because the real folder path holds the raw byte and would
  // not equal the shown one. Without the replacement the list would not be valid UTF-8, and the
  // JSON check below would fail.
  EXPECT_EQ(all[0].dir, (data / "extensions").string() + "/caf\uFFFD");
  EXPECT_TRUE(Json::accept(extensions::extension_list_json(all)));
}

TEST_F(ExtensionTest, UnreadableManifestsNameTheirFault) {
  // Each pair is a manifest and the start of its error message. The second one lacks id, name and
  // version at once and must name id, so the order in which missing fields are reported is part of
  // what is tested.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"x","version":"1","api_version":1,"library":"a.so"})", "missing field `id`"},
      {R"({"library":"a.so","api_version":1})", "missing field `id`"},
      {R"({"id":"x","version":"1","api_version":1,"library":"a.so"})", "missing field `name`"},
      {R"({"id":"x","name":"n","version":"1","api_version":1})", "missing field `library`"},
      {R"({"id":"x","id":"y","name":"n","version":"1","api_version":1,"library":"a.so"})",
       "duplicate field `id`"},
      {R"({"id":"x","name":"n","version":"1","api_version":-1,"library":"a.so"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"x","name":"n","version":1,"api_version":1,"library":"a.so"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"x","name":"n","version":"1","api_version":1,"library":"a.so","permissions":"db_write"})",
       "invalid type: string \"db_write\", expected a sequence"},
      {"[]", "invalid type: sequence, expected struct Manifest"},
  };
  for (const auto& [text, complaint] : cases) {
    auto m = extensions::parse_manifest(text);
    ASSERT_FALSE(m.ok()) << text;
    // Only the beginning is compared, so the parser may add more, such as a position, after the
    // complaint. A message shorter than the complaint gives a shorter string and fails the check
    // without throwing.
    EXPECT_EQ(m.error().substr(0, complaint.size()), complaint) << text;
  }
  // Text cut in the middle must be refused too, but its wording is left open.
  EXPECT_FALSE(extensions::parse_manifest("{\"id\":").ok());
  // Another key given twice is ignored with the other unknown keys.
  EXPECT_TRUE(extensions::parse_manifest(
                  R"({"x":1,"x":2,"id":"a","name":"n","version":"1","api_version":1,"library":"l"})")
                  .ok());
}

TEST_F(ExtensionTest, DataFolderRootWinsOverTheProgramsRoot) {
  const fs::path beside = dir.path() / "programme";
  write_file(beside / "extensions" / "demo" / "manifest.json", manifest_json("demo", "ancien.so"));
  write_file(beside / "extensions" / "seule" / "manifest.json", manifest_json("seule"));
  // The folder is named differently from the one beside the program but carries the same id.
  // Entries are therefore matched by the manifest's id, not by the folder's name.
  write_file(data / "extensions" / "autre-dossier" / "manifest.json", manifest_json("demo", "neuf.so"));
  host = extensions::create_extension_host(data, data / "nivaloe.sqlite3", beside);
  ASSERT_EQ(host->roots.size(), 2u);
  // The program's root comes first in the list, yet the data folder's "demo" wins below, so a
  // later root overrides an earlier one. Swapping the two would let an old bundled version hide an
  // updated one. "seule", found in the first root only, stays listed.
  EXPECT_EQ(host->roots[0], beside / "extensions");
  extensions::rescan_extensions(*host);
  EXPECT_EQ(info("demo").library, "neuf.so");
  EXPECT_EQ(info("demo").dir, (data / "extensions" / "autre-dossier").string());
  EXPECT_EQ(info("seule").dir, (beside / "extensions" / "seule").string());
}

TEST_F(ExtensionTest, EnabledListIsReadLeniently) {
  write_file(data / "extensions" / "demo" / "manifest.json", manifest_json("demo"));
  // Anything but an array of strings counts as an empty list, with no error raised. One wrong
  // element is enough: in the last case "demo" is present, but the 3 beside it voids the whole
  // list.
  const std::pair<std::string, bool> cases[] = {
      {R"(["autre","demo"])", true}, {"{}", false}, {"n'importe quoi", false}, {R"(["demo",3])", false}};
  for (const auto& [text, enabled] : cases) {
    write_file(data / "extensions.json", text);
    EXPECT_EQ(info_after_scan("demo").enabled, enabled) << text;
  }
}

TEST_F(ExtensionTest, EnablingWritesTheListByteExactly) {
  // Both manifests get an empty library name and no library file is put in place; the test looks
  // at the enabled flag and the written list, not at the resulting state.
  write_file(data / "extensions" / "demo" / "manifest.json", manifest_json("demo", ""));
  write_file(data / "extensions" / "alpha" / "manifest.json", manifest_json("alpha", ""));
  auto& h = scanned();
  auto demo = extensions::set_extension_enabled_blocking(h, "demo", true);
  ASSERT_TRUE(demo.ok());
  EXPECT_TRUE(demo->enabled);
  EXPECT_EQ(read_file(data / "extensions.json"), "[\n  \"demo\"\n]");
  ASSERT_TRUE(extensions::set_extension_enabled_blocking(h, "alpha", true).ok());
  // "alpha" is enabled second but written first, so the file does not follow the order of
  // enabling. The form is fixed too: two spaces of indent, one identifier per line and no newline
  // at the end.
  EXPECT_EQ(read_file(data / "extensions.json"), "[\n  \"alpha\",\n  \"demo\"\n]");
  ASSERT_TRUE(extensions::set_extension_enabled_blocking(h, "alpha", false).ok());
  ASSERT_TRUE(extensions::set_extension_enabled_blocking(h, "demo", false).ok());
  EXPECT_EQ(read_file(data / "extensions.json"), "[]");

  auto unknown = extensions::set_extension_enabled_blocking(h, "x", true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "extension inconnue : x");
  // A refused identifier must leave the file as it was.
  EXPECT_EQ(read_file(data / "extensions.json"), "[]");
}

TEST(EnabledListText, EscapesIdentifiersAsJsonStrings) {
  EXPECT_EQ(extensions::enabled_list_text({"a\"b\\c", std::string("d\x01\te")}),
            "[\n  \"a\\\"b\\\\c\",\n  \"d\\u0001\\te\"\n]");
  EXPECT_EQ(extensions::parse_enabled_list(extensions::enabled_list_text({"a\"b", "é"})),
            (std::vector<std::string>{"a\"b", "é"}));
}

TEST_F(ExtensionTest, ScanKeepsLoadedEntriesAndRebuildsTheOthers) {
  install("demo");
  install("refus", "refuse");
  auto& h = scanned();
  ASSERT_EQ(extensions::set_extension_enabled_blocking(h, "demo", true)->state, ExtensionState::active());
  auto refused = extensions::set_extension_enabled_blocking(h, "refus", true);
  // A library that fails to load does not make the call fail: it returns an entry whose state
  // holds the error.
  ASSERT_EQ(refused->state.kind, Kind::Erreur);

  // The manifest on disk now names another library while the first is still loaded. The rescan
  // must keep the loaded entry whole, or the registry would describe a library that isn't the one
  // running.
  write_file(data / "extensions" / "demo" / "manifest.json", manifest_json("demo", "autre.so"));
  scanned();
  EXPECT_EQ(info("demo").state, ExtensionState::active());
  EXPECT_EQ(info("demo").library, "lib/demo.so");
  // The failed load left no library: the entry is rebuilt from disk, still enabled.
  EXPECT_EQ(info("refus").state, ExtensionState::desactivee());
  EXPECT_TRUE(info("refus").enabled);

  // A folder deleted by hand leaves its entry until the next start.
  fs::remove_all(data / "extensions" / "refus");
  scanned();
  EXPECT_EQ(extensions::snapshot_extensions(h).size(), 2u);
}

TEST_F(ExtensionTest, FolderSwapMovesTheNewVersionIn) {
  const fs::path target = data / "extensions" / "demo";
  fs::create_directories(data / "extensions");
  write_file(dir.path() / "neuf" / "manifest.json", "neuf");
  ASSERT_TRUE(extensions::replace_extension_dir(dir.path() / "neuf", target).ok());
  EXPECT_EQ(read_file(target / "manifest.json"), "neuf");

  write_file(dir.path() / "plus-neuf" / "manifest.json", "plus neuf");
  // A leftover of an earlier swap sits under the very name the old version is moved to. The swap
  // has to clear it, since a folder can't be renamed onto one that isn't empty.
  write_file(data / "extensions" / "demo.ancien" / "reste", "x");
  ASSERT_TRUE(extensions::replace_extension_dir(dir.path() / "plus-neuf", target).ok());
  EXPECT_EQ(read_file(target / "manifest.json"), "plus neuf");
  EXPECT_FALSE(fs::exists(data / "extensions" / "demo.ancien"));

  // With no new folder to bring in, the swap fails and the target must still hold the previous
  // version. Only the message's start is checked, as the cause follows it.
  auto missing = extensions::replace_extension_dir(dir.path() / "absent", target);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("mise en place impossible : ", 0), 0u) << missing.error();
  EXPECT_EQ(read_file(target / "manifest.json"), "plus neuf");  // put back
}

TEST_F(ExtensionTest, TransientFoldersAreNeverListedAndTheStartSettlesWhatACutLeft) {
  const fs::path installed = data / "extensions";
  const fs::path staged = data / "extensions-en-attente";
  const auto folder_of = [](const fs::path& f, const std::string& id, const std::string& version) {
    std::string manifest = manifest_json(id);
    // This relies on manifest_json writing the version as 1.0.0. If that text changed, find would
    // return npos and replace would throw.
    manifest.replace(manifest.find("1.0.0"), 5, version);
    write_file(f / "manifest.json", manifest);
  };
  folder_of(installed / ".installation-demo", "demo", "2.0.0");   // an unpacking cut short
  folder_of(installed / ".suppression-vieux", "vieux", "1.0.0");  // a deletion cut short
  folder_of(installed / "meteo.ancien", "meteo", "1.0.0");        // cut between the two renames
  folder_of(installed / "relief.ancien", "relief", "1.0.0");      // cut after the new one came in
  folder_of(installed / "relief", "relief", "2.0.0");
  folder_of(staged / "neige.ancien", "neige", "3.0.0");  // a staging cut between its renames
  // A dot folder without one of the known prefixes belongs to someone else: it must be neither
  // listed nor deleted.
  write_file(installed / ".cache" / "x", "à quelqu'un d'autre");
  write_file(data / "extensions.json.tmp-999999999-0", "[\n  \"demo\"");

  // What a fresh scan lists: identifier, version and folder.
  const auto listed = [&] {
    // Each call builds a new host, as a start would. A reused one could keep entries of folders
    // that are gone and hide what the scan really finds.
    auto h = make_host();
    extensions::rescan_extensions(*h);
    std::vector<std::string> ids;
    for (const auto& i : extensions::snapshot_extensions(*h))
      ids.push_back(i.id + " " + i.version + " " + fs::path(i.dir).filename().string());
    return ids;
  };
  // Before the cleanup only "relief" shows: dot folders and names ending in .ancien are passed
  // over, even though their manifests are valid.
  EXPECT_EQ(listed(), std::vector<std::string>{"relief 2.0.0 relief"});

  std::vector<std::string> out;
  const auto keep = [&](std::string_view l) { out.emplace_back(l); };
  // Both message callbacks feed the same list, which is then sorted, so neither the channel nor
  // the order in which folders are visited matters.
  extensions::settle_cut_extension_work(data, keep, keep);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{
                     "[nvs] extension demo : installation interrompue, " +
                         (installed / ".installation-demo").string() + " supprimé",
                     "[nvs] extension meteo : mise à jour interrompue, version précédente remise en place",
                     "[nvs] extension neige : mise à jour interrompue, version précédente remise en place",
                     "[nvs] extension relief : version précédente " + (installed / "relief.ancien").string() +
                         " supprimée",
                     "[nvs] extension vieux : suppression interrompue, " +
                         (installed / ".suppression-vieux").string() + " supprimé",
                 }));
  // What happens to an .ancien folder depends on its neighbour. "meteo" had none, so the old
  // version is renamed back; "relief" had its new version in place, so the old one is deleted.
  EXPECT_EQ(listed(), (std::vector<std::string>{"meteo 1.0.0 meteo", "relief 2.0.0 relief"}));
  // "neige" is put back inside the staging folder, not installed, which is why the list above
  // lacks it.
  EXPECT_TRUE(fs::exists(staged / "neige" / "manifest.json"));
  EXPECT_TRUE(fs::exists(installed / ".cache" / "x"));
  EXPECT_FALSE(fs::exists(data / "extensions.json.tmp-999999999-0"));
}

}  // namespace
}  // namespace nvs::testing
