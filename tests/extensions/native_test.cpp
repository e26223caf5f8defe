// Loading and calling the test extension's variants: the loading checks in order, the replies, text
// ownership, the call lock, the context and the database copies.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <thread>

#include "extension_fixture.h"
#include "extensions/enabling.h"
#include "support/full_disk.h"

namespace nvs::testing {
namespace {

using extensions::ExtensionState;
using Kind = extensions::ExtensionState::Kind;

// Loads variants of the test extension into a host over a scratch data folder, then checks the
// states, replies and database copies that result. A load that fails is still a successful
// command: its reason comes back in the state, which is why enable() expects success and returns
// that state for the test to compare. What happened inside a library is read from the journal it
// writes in its private folder. The tests with threads hold a library at a known point until a
// file appears, so the folder must be scanned and the journal watched before the next step.
ExtensionState enable(extensions::ExtensionHost& h, const std::string& id) {
  auto r = extensions::set_extension_enabled_blocking(h, id, true);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->state : ExtensionState{};
}

TEST_F(ExtensionTest, CallRepliesTable) {
  install("demo");
  auto& h = scanned();
  ASSERT_EQ(enable(h, "demo"), ExtensionState::active());
  struct Case {
    const char* method;
    Json payload;
    bool ok;
    std::string answer;  // JSON of the answer, or the error's beginning
  };
  // The explicit length of 9 keeps the nul inside the string: five letters, the nul, three
  // letters. Without it the text would end at "texte". Failed replies list only the start of their
  // message.
  const Case cases[] = {
      {"echo", Json::parse(R"({"a":[1,"é",null],"b":{"c":true}})"), true,
       R"({"a":[1,"é",null],"b":{"c":true}})"},
      {"echo", Json(std::string("texte\0nul", 9)), true, R"("texte\u0000nul")"},
      {"ok_array", nullptr, true, R"([1,"deux"])"},
      {"empty", nullptr, true, "null"},
      {"array", nullptr, true, "null"},
      {"boom", nullptr, false, "boom"},
      {"err3", nullptr, false, "erreur"},
      {"null", nullptr, false, "réponse vide de l'extension"},
      {"garbage", nullptr, false, "réponse illisible : "},
  };
  for (const auto& c : cases) {
    auto r = extensions::call_extension(h, "demo", c.method, c.payload);
    ASSERT_EQ(r.ok(), c.ok) << c.method;
    if (c.ok)
      EXPECT_EQ(r->dump(), c.answer) << c.method;
    else
      EXPECT_EQ(r.error().substr(0, c.answer.size()), c.answer) << c.method;
  }
  const auto j = journal("demo");
  // Nine calls, one of which returns no text: five good answers and three failed ones, "boom",
  // "err3" and "garbage", make 8.
  EXPECT_EQ(count(j, "alloc"), 8);  // every reply but the null one
  // Texts that carry an error must be handed back to the library just like good answers.
  EXPECT_EQ(count(j, "free"), count(j, "alloc"));
  EXPECT_EQ(count(j, "free-unknown"), 0);
  // A failed call changes nothing in the registry.
  EXPECT_EQ(info("demo").state, ExtensionState::active());
}

TEST_F(ExtensionTest, CallsThatCannotReachALibrary) {
  install("demo");
  auto& h = scanned();
  auto unknown = extensions::call_extension(h, "x", "echo", nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "extension inconnue : x");
  auto inactive = extensions::call_extension(h, "demo", "echo", nullptr);
  ASSERT_FALSE(inactive.ok());
  EXPECT_EQ(inactive.error(), "l'extension demo n'est pas active");
  // Switched on first, so that the next refusal can only come from the method name.
  enable(h, "demo");
  // The length of 5 keeps the nul at index 2. Passed on as a C string, the name would be cut to
  // "ec" and another method would be called, hence the journal check below.
  auto nul = extensions::call_extension(h, "demo", std::string_view("ec\0ho", 5), nullptr);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "nul byte found in provided data at position: 2");
  EXPECT_EQ(count(journal("demo"), "begin ec"), 0);  // never reached the library
}

TEST_F(ExtensionTest, LoadingChecksInOrder) {
  install("api2", "api2");
  install("refus", "refuse");
  install("sans-appel", "no_call");
  install("nue", "bare");
  install("texte");
  // Replaces the valid library that install() has just copied, so the file exists but cannot be
  // loaded.
  write_file(data / "extensions" / "texte" / "lib" / "demo.so", "pas une bibliothèque");
  install("absente");
  fs::remove(data / "extensions" / "absente" / "lib" / "demo.so");
  auto& h = scanned();

  // The loaded library's own version decides here: the manifest written by install() declares
  // version 1.
  EXPECT_EQ(enable(h, "api2"),
            ExtensionState::incompatible(
                "la bibliothèque est compilée pour l'API v2, l'application fournit la v1"));
  EXPECT_EQ(enable(h, "refus"), ExtensionState::erreur("initialisation refusée : clé de licence absente"));
  EXPECT_EQ(enable(h, "sans-appel"), ExtensionState::erreur("symbole nvs_ext_call absent"));
  EXPECT_EQ(enable(h, "nue"),
            ExtensionState::erreur("symbole nvs_ext_api_version absent : ce n'est pas une extension NVS"));
  const auto text = enable(h, "texte");
  EXPECT_EQ(text.kind, Kind::Erreur);
  // What follows the prefix is the system loader's own wording, which varies, so only the prefix
  // is compared.
  EXPECT_EQ(text.detail.rfind("chargement refusé par le système : ", 0), 0u) << text.detail;
  EXPECT_EQ(enable(h, "absente"), ExtensionState::erreur("bibliothèque absente : " +
                                                         (data / "extensions/absente/lib/demo.so").string()));

  // The refused init had its text handed back and never saw a shutdown, even when disabled.
  ASSERT_TRUE(extensions::set_extension_enabled_blocking(h, "refus", false).ok());
  // The whole journal is compared, so an extra line, such as a shutdown after the refused init,
  // would fail here.
  EXPECT_EQ(journal("refus"), (std::vector<std::string>{"init", "alloc", "free"}));
  // Unlike an incompatible library, a failed load is forgotten once the extension is switched off.
  EXPECT_EQ(info("refus").state, ExtensionState::desactivee());
  // Incompatible stays so, and is not loaded again until a scan rebuilds it.
  ASSERT_TRUE(extensions::set_extension_enabled_blocking(h, "api2", false).ok());
  EXPECT_EQ(info("api2").state.kind, Kind::Incompatible);
  // The flag and the state are separate: the extension is no longer wanted, yet still shows why it
  // cannot run.
  EXPECT_FALSE(info("api2").enabled);
  EXPECT_FALSE(fs::exists(data / "extensions-donnees" / "api2"));  // never initialised
}

TEST_F(ExtensionTest, LibraryMustStayInsideItsFolder) {
  const fs::path outside = dir.path() / "ailleurs.so";
  // A valid library, so a load that wrongly accepted it would succeed and be noticed.
  fs::copy_file(test_extension("normal"), outside);
  // Four ways to name a library. From data/extensions/ext0, three ".." climb to the scratch
  // folder, where ailleurs.so really exists, so the refusal is about its place and not its
  // absence. An absolute path replaces the folder it is joined to. "lien.so" sits inside the
  // folder but links outside it. "lib" stays inside but is a directory, which counts as no
  // library.
  const std::pair<std::string, std::string> cases[] = {
      {"../../../ailleurs.so", "bibliothèque hors du dossier de l'extension : "},
      {outside.string(), "bibliothèque hors du dossier de l'extension : "},
      {"lien.so", "bibliothèque hors du dossier de l'extension : "},
      {"lib", "bibliothèque absente : "},
  };
  int n = 0;
  for (const auto& [library, why] : cases) {
    const std::string id = "ext" + std::to_string(n++);
    const fs::path folder = data / "extensions" / id;
    fs::create_directories(folder / "lib");
    fs::create_symlink(outside, folder / "lien.so");
    write_file(folder / "manifest.json", manifest_json(id, library));
    // Scans again on each turn, because the folder has only just been written.
    const auto state = enable(scanned(), id);
    EXPECT_EQ(state.kind, Kind::Erreur) << library;
    EXPECT_EQ(state.detail.rfind(why, 0), 0u) << library << ": " << state.detail;
  }
  // A link that stays inside the folder is fine.
  install("lien-interne");
  // A relative link target is resolved from the folder that holds the link, so this one leads to
  // the extension's own lib/demo.so.
  fs::create_symlink("lib/demo.so", data / "extensions" / "lien-interne" / "court.so");
  // Overwrites the manifest from install() so that it names the link instead of the file.
  write_file(data / "extensions" / "lien-interne" / "manifest.json",
             manifest_json("lien-interne", "court.so"));
  EXPECT_EQ(enable(scanned(), "lien-interne"), ExtensionState::active());
}

TEST_F(ExtensionTest, AnIdentifierThatIsNoFolderNameIsNeverLoaded) {
  // The manifest's id would name the private folder, the context's data_dir and the backup.
  const std::string ids[] = {"../../hors", "../hors-donnees", "/tmp/../" + dir.path().filename().string() + "/abs",
                             "Majuscule"};
  std::vector<std::string> enabled;
  int n = 0;
  for (const auto& id : ids) {
    // The folder's own name is a valid one; only the identifier in the manifest is not.
    const fs::path folder = data / "extensions" / ("piege" + std::to_string(n++));
    fs::create_directories(folder / "lib");
    // Asks for write access so that a load let through would also leave a database copy, which the
    // end of the test looks for.
    write_file(folder / "manifest.json", manifest_json(id, "lib/demo.so", R"(,"permissions":["db_write"])"));
    fs::copy_file(test_extension("normal"), folder / "lib" / "demo.so");
    // Dumped as JSON so that the identifier is quoted and escaped for the list built by hand
    // below.
    enabled.push_back(Json(id).dump());
  }
  std::string listed = "[";
  // The text starts as "[", so a size above 1 means that an entry is already there and a comma is
  // due.
  for (const auto& e : enabled) listed += (listed.size() > 1 ? "," : "") + e;
  // Written before the scan, which reads from it which extensions are enabled.
  write_file(data / "extensions.json", listed + "]");
  auto& h = scanned();
  for (const auto& id : ids) {
    // An identifier judged valid would give an empty reason and stop the test at the next line.
    const std::string why = extensions::invalid_folder_id_text(id).value_or("");
    ASSERT_EQ(why.rfind("identifiant d'extension invalide : " + id + " (", 0), 0u) << why;
    // Listed off with its reason although extensions.json names it; switching it on is refused.
    EXPECT_EQ(info(id).state, ExtensionState::erreur(why)) << id;
    EXPECT_FALSE(info(id).enabled) << id;
    auto refused = extensions::set_extension_enabled_blocking(h, id, true);
    ASSERT_FALSE(refused.ok()) << id;
    EXPECT_EQ(refused.error(), "activation refusée, " + why);
    // Calls the load directly, past the check that has just refused the enable command.
    extensions::load_extension(h, id);  // the load's own guard
    EXPECT_EQ(info(id).state, ExtensionState::erreur(why)) << id;
    auto off = extensions::set_extension_enabled_blocking(h, id, false);  // switched off, the reason stays
    ASSERT_TRUE(off.ok()) << id;
    EXPECT_EQ(off->state, ExtensionState::erreur(why)) << id;
    EXPECT_FALSE(extensions::call_extension(h, id, "context", nullptr).ok()) << id;
  }
  // The same at start, from the list of enabled extensions.
  extensions::load_enabled_extensions(h, StopSignal{});
  for (const auto& id : ids) EXPECT_EQ(info(id).state.kind, Kind::Erreur) << id;

  // Where the identifiers would lead from data/extensions-donnees: "../../hors" to the scratch
  // folder's "hors", and "../hors-donnees" to the data folder's "hors-donnees".
  EXPECT_FALSE(fs::exists(dir.path() / "hors"));
  EXPECT_FALSE(fs::exists(data / "hors-donnees"));
  EXPECT_FALSE(fs::exists(dir.path() / "abs"));
  // Not even the parent of the private folders is created, which also covers "Majuscule", an
  // identifier that climbs nowhere.
  EXPECT_FALSE(fs::exists(data / "extensions-donnees"));
  EXPECT_FALSE(fs::exists(data / "sauvegardes-extensions"));  // no copy made for a refused load
}

TEST_F(ExtensionTest, ContextTellsWhereTheDatabaseIs) {
  // "%", "?" and "#" in the path must not end the file name of the URI.
  data = dir.path() / "données 50% ?#x";
  fs::create_directories(data);
  // SetUp() made its database in the former folder, so the new one needs its own. This has to come
  // before the first scan, which creates the host from the current value of data.
  ASSERT_TRUE(store::open_store(data, "nivaloe.sqlite3").ok());
  install("lecteur");
  install("ecrivain", "normal", R"(,"permissions":["db_write"])");
  auto& h = scanned();
  enable(h, "lecteur");
  enable(h, "ecrivain");

  auto reader = extensions::call_extension(h, "lecteur", "context", nullptr);
  ASSERT_TRUE(reader.ok()) << reader.error();
  const std::string db = (data / "nivaloe.sqlite3").string();
  // The path is given as it is, while the URI has "%" as %25, "?" as %3F and "#" as %23; the
  // accented letter and the space stay. The only bare "?" left is the one that starts the query.
  EXPECT_EQ(
      reader->dump(),
      Json({{"api_version", 1},
            {"host_version", "0.6.2-beta.1"},
            {"db_path", db},
            {"db_uri", "file:" + dir.path().string() + "/données 50%25 %3F%23x/nivaloe.sqlite3?mode=ro"},
            {"db_writable", false},
            {"data_dir", (data / "extensions-donnees" / "lecteur").string()}})
          .dump());
  EXPECT_TRUE(fs::is_directory(data / "extensions-donnees" / "lecteur"));
  auto writer = extensions::call_extension(h, "ecrivain", "context", nullptr);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ((*writer)["db_writable"], true);
  EXPECT_TRUE((*writer)["db_uri"].get<std::string>().ends_with("/nivaloe.sqlite3?mode=rw"));

  // The URIs open the application's database, read-only for the reader.
  for (const auto& [uri, writable] : {std::pair{(*reader)["db_uri"].get<std::string>(), false},
                                      std::pair{(*writer)["db_uri"].get<std::string>(), true}}) {
    sqlite3* conn = nullptr;
    // Both are opened with the read-write flag, so that only the mode in the URI can make the
    // reader's connection read-only.
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &conn, SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK)
        << uri;
    EXPECT_EQ(sqlite3_exec(conn, "SELECT count(*) FROM projects", nullptr, nullptr, nullptr), SQLITE_OK);
    // A read-only connection refuses to create a table, so the result tells the two modes apart.
    const int wrote = sqlite3_exec(conn, "CREATE TABLE essai_ext(x)", nullptr, nullptr, nullptr);
    EXPECT_EQ(wrote == SQLITE_OK, writable) << uri;
    sqlite3_close(conn);
  }
}

TEST_F(ExtensionTest, WritingExtensionGetsADatabaseCopyFirst) {
  const fs::path copies = data / "sauvegardes-extensions";
  // Five older copies, whose dates in the name sort before that of any copy made now.
  for (const char* old : {"20200101-000000-avant-a.sqlite3", "20200102-000000-avant-b.sqlite3",
                          "20200103-000000-avant-c.sqlite3", "20200104-000000-avant-d.sqlite3",
                          "20200105-000000-avant-e.sqlite3"})
    write_file(copies / old, "ancienne copie");
  // Not a copy by its name, so clearing out old copies must leave it.
  write_file(copies / "notes.txt", "garder");
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((data / "nivaloe.sqlite3").c_str(), &conn), SQLITE_OK);
    // A row written before the load, to be found again in the copy.
    ASSERT_EQ(sqlite3_exec(conn, "CREATE TABLE essai(x); INSERT INTO essai VALUES ('avant')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(conn);
  }
  install("releve-2", "normal", R"(,"permissions":["db_write"])");
  auto& h = scanned();
  auto r = extensions::set_extension_enabled_blocking(h, "releve-2", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state, ExtensionState::active());
  ASSERT_TRUE(r->last_backup.has_value());
  const fs::path copy(*r->last_backup);
  EXPECT_EQ(copy.parent_path(), copies);
  const std::string name = copy.filename().string();
  // "%Y%m%d-%H%M%S-avant-releve-2.sqlite3".
  ASSERT_EQ(name.size(), 38u) << name;
  EXPECT_EQ(name.substr(15), "-avant-releve-2.sqlite3");
  // Index 8 is left out: it holds the hyphen between the date and the time.
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u, 12u, 13u, 14u})
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[i]))) << name;

  // A complete copy that SQLite opens, with the rows written before.
  sqlite3* conn = nullptr;
  // Opened read-only, so that looking at the copy cannot change or create it.
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string row;
  EXPECT_EQ(sqlite3_exec(
                conn, "SELECT x FROM essai",
                [](void* out, int, char** values, char**) {
                  *static_cast<std::string*>(out) = values[0];
                  // Any other value would make SQLite abort the query and return an error.
                  return 0;
                },
                &row, nullptr),
            SQLITE_OK);
  EXPECT_EQ(row, "avant");
  EXPECT_EQ(sqlite3_exec(conn, "SELECT count(*) FROM projects", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(conn);

  // Three newest copies kept, other files untouched.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(copies)) left.push_back(e.path().filename().string());
  // A directory is listed in no fixed order. Once sorted, the names starting with a year come
  // before "notes.txt".
  std::sort(left.begin(), left.end());
  // There were six copies with the new one; a, b and c are gone.
  EXPECT_EQ(left, (std::vector<std::string>{"20200104-000000-avant-d.sqlite3",
                                            "20200105-000000-avant-e.sqlite3", name, "notes.txt"}));

  // The unload keeps the path of the copy made before this run's load.
  ASSERT_TRUE(extensions::set_extension_enabled_blocking(h, "releve-2", false).ok());
  EXPECT_EQ(info("releve-2").last_backup, r->last_backup);

  // In a copy's name, an accented letter is one underscore.
  auto accented = extensions::backup_database_for_extension(h, "relevé");
  // Makes a copy without loading anything. The "é" takes two bytes in UTF-8, so a replacement byte
  // by byte would give two underscores and fail the next check.
  ASSERT_TRUE(accented.ok()) << accented.error();
  EXPECT_TRUE(accented->ends_with("-avant-relev_.sqlite3")) << *accented;
}

// The copy's name for a load at `seconds` from now, in local time.
std::string copy_name(int seconds, const std::string& id) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  // Local time, as in the names of the copies; UTC would give other names on most machines.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf) + "-avant-" + id + ".sqlite3";
}

// The names for the present second and the next three are taken, so the copy collides whichever of
// them it is made in. The test relies on the load starting within that span.
TEST_F(ExtensionTest, CopyNameTakenKeepsTheExtensionUnloaded) {
  // As for two loads within one second: the copy's name already exists.
  for (int s = 0; s < 4; ++s)
    write_file(data / "sauvegardes-extensions" / copy_name(s, "ecrivain"), "occupé");
  install("ecrivain", "normal", R"(,"permissions":["db_write"])");
  const auto state = enable(scanned(), "ecrivain");
  EXPECT_EQ(state.kind, Kind::Erreur);
  EXPECT_EQ(state.detail.rfind("sauvegarde de la base impossible, extension non chargée : ", 0), 0u)
      << state.detail;
  // The copy that failed must not be recorded, or the extension would point to a file that is not
  // its own.
  EXPECT_FALSE(info("ecrivain").last_backup.has_value());
  // The journal is written by the library itself, so its absence shows that the extension was
  // never initialised.
  EXPECT_FALSE(fs::exists(data / "extensions-donnees" / "ecrivain" / "journal.txt"));
}

TEST_F(ExtensionTest, CopyFailureKeepsTheExtensionUnloaded) {
  install("ecrivain", "normal", R"(,"permissions":["db_write"])");
  auto& h = scanned();
  // Removed after the scan, so the extension is listed as usual and only the copy can fail.
  fs::remove(data / "nivaloe.sqlite3");
  const auto state = enable(h, "ecrivain");
  EXPECT_EQ(state, ExtensionState::erreur(
                       "sauvegarde de la base impossible, extension non chargée : base introuvable : " +
                       (data / "nivaloe.sqlite3").string()));
  EXPECT_FALSE(fs::exists(data / "extensions-donnees" / "ecrivain" / "journal.txt"));
}

TEST_F(ExtensionTest, AFullDiskKeepsAWritingExtensionUnloadedAndLeavesNoPartOfItsCopy) {
  install("ecrivain", "normal", R"(,"permissions":["db_write"])");
  auto& h = scanned();
  // Only the enabling runs with the disk full; the installation and the scan are already done.
  const auto detail = on_full_disk([&] { return enable(h, "ecrivain").detail; });
  EXPECT_EQ(detail,
            "sauvegarde de la base impossible, extension non chargée : " + std::string(kDiskFullText));
  // is_empty throws when the path does not exist, so the folder must be there and hold nothing,
  // not even a partial copy.
  EXPECT_TRUE(fs::is_empty(data / "sauvegardes-extensions"));
  // With room again, the copy is made and the extension loads.
  EXPECT_EQ(enable(h, "ecrivain"), ExtensionState::active());
  EXPECT_FALSE(fs::is_empty(data / "sauvegardes-extensions"));
}

TEST_F(ExtensionTest, CallsOfOneExtensionNeverOverlap) {
  install("demo");
  auto& h = scanned();
  enable(h, "demo");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Several calls per thread, so that the threads keep competing for the extension instead of
      // each passing once.
      for (int k = 0; k < 3; ++k) EXPECT_TRUE(extensions::call_extension(h, "demo", "slow", nullptr).ok());
    });
  // The journal is complete only once every thread has ended.
  for (auto& t : threads) t.join();
  const auto j = journal("demo");
  // Four threads with three calls each. Checking that all 12 ran gives the absence of overlaps its
  // meaning.
  EXPECT_EQ(count(j, "begin slow"), 12);
  EXPECT_EQ(count(j, "overlap"), 0);
}

TEST_F(ExtensionTest, DisableWaitsForTheCallInProgress) {
  install("demo");
  auto& h = scanned();
  enable(h, "demo");
  // This call stays inside the library until the "go" file appears. The loop below waits for its
  // journal line, so the disable cannot start before the call is under way.
  std::thread call([&] { EXPECT_TRUE(extensions::call_extension(h, "demo", "wait", nullptr).ok()); });
  while (count(journal("demo"), "begin wait") == 0) std::this_thread::yield();
  std::thread disable(
      [&] { EXPECT_TRUE(extensions::set_extension_enabled_blocking(h, "demo", false).ok()); });
  // Once the flag is off the disable goes for the call lock; give it a moment there, then end the call.
  while (info("demo").enabled) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Lets the call end. It has to be written before the joins, which would otherwise wait forever.
  write_file(data / "extensions-donnees" / "demo" / "go", "");
  call.join();
  disable.join();
  const auto j = journal("demo");
  const auto end = std::find(j.begin(), j.end(), "end wait");
  const auto shutdown = std::find(j.begin(), j.end(), "shutdown");
  ASSERT_NE(shutdown, j.end());
  // Compares positions in the journal. If "end wait" were missing, its iterator would be the end
  // of the list and this would fail too.
  EXPECT_LT(end, shutdown);
  EXPECT_EQ(info("demo").state, ExtensionState::desactivee());
  EXPECT_EQ(count(j, "free"), count(j, "alloc"));
}

TEST_F(ExtensionTest, OverlappingLoadsInitialiseOnce) {
  install("demo");
  auto& h = scanned();
  {
    // The flag is set by hand, under the registry's lock, because the enable command would also
    // load the library. The loader thread then finds an extension that is enabled but not loaded.
    std::lock_guard lock(h.registry_mutex);
    extensions::find_extension(h, "demo")->info.enabled = true;
  }
  // The loader thread's load is held inside init while the enable command loads the same extension.
  write_file(data / "extensions-donnees" / "demo" / "init-attente", "");
  std::thread loader([&] { extensions::load_enabled_extensions(h, StopSignal{}); });
  while (count(journal("demo"), "init") == 0) std::this_thread::yield();
  // This second load begins while the first is still inside init, since the loop above has seen
  // its journal line. It must come back active without initialising again.
  std::thread enabling([&] { EXPECT_EQ(enable(h, "demo"), ExtensionState::active()); });
  // Gives the second load time to reach the first one. A slow machine only makes the test less
  // strict, since the expected result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(data / "extensions-donnees" / "demo" / "init-go", "");
  loader.join();
  enabling.join();
  EXPECT_EQ(count(journal("demo"), "init"), 1);
  EXPECT_EQ(info("demo").state, ExtensionState::active());
  // The library in use is the one recorded: calls reach it, and one disable shuts it down once.
  EXPECT_TRUE(extensions::call_extension(h, "demo", "echo", 1).ok());
  ASSERT_TRUE(extensions::set_extension_enabled_blocking(h, "demo", false).ok());
  // A second copy of the library left loaded, or shut down as well, would show up in the calls or
  // in this count.
  EXPECT_EQ(count(journal("demo"), "shutdown"), 1);
}

TEST_F(ExtensionTest, LoaderLoadsTheEnabledAndPrintsTheirStates) {
  install("demo");
  install("refus", "refuse");
  install("eteinte");
  // Names two of the three extensions. The third must be neither loaded nor mentioned in the
  // printed lines.
  write_file(data / "extensions.json", R"(["demo","refus"])");
  scanned();
  extensions::load_enabled_extensions(*host, StopSignal{});
  EXPECT_EQ(printed(),
            (std::vector<std::string>{
                "[nvs] extension demo : Active",
                "[nvs] extension refus : Erreur(\"initialisation refusée : clé de licence absente\")"}));
  EXPECT_EQ(info("eteinte").state, ExtensionState::desactivee());
  // Quotes, backslashes and line ends get a short escape; the control character 1 is written as
  // its hexadecimal code without leading zeros.
  EXPECT_EQ(extensions::state_debug_text(ExtensionState::erreur("a \"b\" \\ c\nd\x01")),
            "Erreur(\"a \\\"b\\\" \\\\ c\\nd\\u{1}\")");
}

TEST_F(ExtensionTest, LoggedCallsPrintTheirLines) {
  install("demo");
  auto& h = scanned();
  enable(h, "demo");
  ASSERT_TRUE(extensions::call_extension_logged(h, "demo", "echo", 2).ok());
  ASSERT_FALSE(extensions::call_extension_logged(h, "demo", "boom", nullptr).ok());
  const auto p = printed();
  // Two lines for each call, one at its start and one at its end. The count also shows that
  // enable() prints nothing, and it guards the indexes below.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], "[nvs] extension demo : appel « echo »");
  // The duration varies, so only the text before it and the unit after it are compared.
  EXPECT_EQ(p[1].rfind("[nvs] extension demo : « echo » terminé en ", 0), 0u) << p[1];
  EXPECT_TRUE(p[1].ends_with(" ms"));
  EXPECT_EQ(p[2], "[nvs] extension demo : appel « boom »");
  EXPECT_EQ(p[3], "[nvs] extension demo : « boom » en erreur : boom");
}

}  // namespace
}  // namespace nvs::testing
