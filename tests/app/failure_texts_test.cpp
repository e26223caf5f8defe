// What the user reads when an outside answer or an installed file is not what it should be, or when
// the disk refuses a write: each text says what happened (too large with its limit, a server failure
// with its status, the archive entry in conflict, the identifier's fault, a full disk with the way
// on, a missing folder), never a parser's or the system's stray message.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "analysis/save_export.h"
#include "app/api_keys.h"
#include "cloud/api.h"
#include "extensions/enabling.h"
#include "extensions/install.h"
#include "extensions/registry.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_server.h"
#include "fakes/fake_update.h"
#include "import/elitech_xlsx.h"
#include "platform/protector.h"
#include "store/errors.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/full_disk.h"
#include "support/ole_writer.h"
#include "support/sandbox.h"
#include "support/zip_writer.h"
#include "update/update_check.h"

namespace nvs {
namespace {

namespace fs = std::filesystem;
using xlsx::testing::stored;
using xlsx::testing::write_zip;

// A JSON value that never closes, followed by far more than 64 KiB of spaces.
fakes::Scenario endless(std::string head) {
  fakes::Scenario s;
  s.body = std::move(head);
  // Some 200,000 characters against a limit of 64 KiB (65,536 bytes), so the size is exceeded
  // about three times over. As the head is JSON left open, a client that parsed before checking
  // the size would give a parser's message and the case would fail.
  s.padding = 200'000;
  return s;
}

// The body stays the same readable JSON object whatever the status, so two answers differ by their
// status and headers alone, and the text under test can't come from an unreadable body.
fakes::Scenario answer(int status, fakes::HeaderList headers = {}) {
  fakes::Scenario s;
  s.status = status;
  s.body = R"({"token":"t","expires_at":1,"kdf_salt":"s","wrapped_key":"w"})";
  s.headers = std::move(headers);
  return s;
}

// The sentence shared by the oversized, 503 and 302 cases, with the particular cause between the
// parentheses. A 401 has its own text and doesn't go through here.
std::string cloud_text(const std::string& inner) {
  return "Le serveur Cloud a répondu de façon inattendue (" + inner +
         "). Réessayez dans quelques minutes : il est peut-être en maintenance.";
}

// Each helper below provokes one failure and returns the text it gives. On success it returns a
// word such as "réussi" instead, so a failure that doesn't happen shows up in the table as a plain
// difference between two texts.
class FailureTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::add_all_services(server);
    // A fatal assertion in SetUp keeps the test body from running, so no case is tried against a
    // server that didn't start or a client that wasn't made.
    ASSERT_TRUE(server.start());
    auto c = cloud::cloud_http_client(server.base_url() + "/nvs/api/v1");
    ASSERT_TRUE(c.ok());
    client = *c;
  }

  // The words up to the colon are added here, so of the expected sentence the case checks only the
  // part that query_update_server returns as its error.
  std::string update_check() {
    auto r = update::query_update_server(false, update::UpdateServer{server.base_url(), {}});
    return r ? "réussi" : "Vérification des mises à jour impossible : " + r.error();
  }
  std::string prelogin() {
    auto r = cloud::fetch_prelogin(client, "alice");
    return r ? "réussi" : r.error().display();
  }
  std::string login() {
    auto r = cloud::post_login(client, "alice", "a2V5");
    return r ? "réussi" : r.error().display();
  }
  // The archive unpacked into a fresh folder; what was made when it failed.
  std::string unpack(const std::vector<xlsx::testing::ZipEntry>& entries) {
    // Kept in a local because the string_view passed below points into these bytes for the length
    // of the call.
    const auto bytes = write_zip(entries);
    // The counter is shared with switch_on and goes up before use, so each call has a number of
    // its own: the three archive cases of the table take 1 to 3, the three identifiers 4 to 6.
    const fs::path dest = dir.path() / ("archive" + std::to_string(++archives));
    auto r = extensions::unpack_archive(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                        dest);
    if (r) return "réussi";
    // This form of is_empty throws when the folder doesn't exist, so the check also relies on
    // unpack_archive having made `dest` before it refuses the archive.
    EXPECT_TRUE(fs::is_empty(dest)) << "nothing is written before the names are checked";
    return r.error();
  }
  // An installed extension whose manifest gives `id`, named in extensions.json: its listing, then
  // what switching it on answers.
  std::string switch_on(const std::string& id) {
    const fs::path data = dir.path() / ("donnees" + std::to_string(++archives));
    // The folder name doesn't follow `id`: a refused identifier is thus judged from the manifest
    // and not from the name of the folder holding it.
    const fs::path folder = data / "extensions" / "installee";
    fs::create_directories(folder);
    testing::write_file(folder / "manifest.json", R"({"id":")" + id +
                                                      R"(","name":"Relief","version":"1.0.0","api_version":1,"library":"lib.so"})");
    // The identifier is recorded before the scan. That is why a valid one is already listed as
    // "activée" before the call below, while an invalid one is listed as "désactivée" in spite of
    // being recorded.
    testing::write_file(data / "extensions.json", "[\"" + id + "\"]");
    auto host = extensions::create_extension_host(data, data / "nivaloe.sqlite3", std::nullopt);
    extensions::rescan_extensions(*host);
    // at(0) throws on an empty list, so an extension with an invalid identifier must still be
    // listed, with its reason in `detail`, and not left out.
    const auto listed = extensions::snapshot_extensions(*host).at(0);
    // Three parts joined by " · ": the listed state, its detail, and the answer to switching on.
    // With an empty detail the two separators follow each other, as in "activée ·  · activée".
    std::string out = std::string(listed.enabled ? "activée" : "désactivée") + " · " + listed.state.detail + " · ";
    auto r = extensions::set_extension_enabled_blocking(*host, id, true);
    return out + (r ? "activée" : r.error());
  }

  // A setting larger than the room the database file may still take.
  std::string store_when_full() {
    auto conn = store::open_store(dir.path() / "base", "nivaloe.sqlite3");
    if (!conn) return "ouverture impossible";
    // SQLite doesn't lower this limit below the present size of the file, so asking for 1 page
    // means no further growth. The limit belongs to the connection and isn't stored in the file,
    // hence the same connection is moved into `db` below.
    if (!conn->exec("PRAGMA max_page_count = 1")) return "pragma refusé";
    store::Db db(std::move(*conn));
    // 1 << 20 is 1,048,576 characters, far more than the free room left inside the pages of a new
    // database, so the write has to ask for new pages and is refused.
    auto r = store::set_app_setting(db, "gros", std::string(1 << 20, 'x'));
    return r ? "réussi" : store::app_error_of(r.error()).display();
  }
  // A pasted key stored over a key file on a full disk: the file keeps its key, no copy is left.
  std::string key_on_full_disk() {
    const fs::path folder = dir.path() / "cles";
    // The earlier key is written before the disk is full; what the checks below find is therefore
    // what the failed write left behind.
    testing::write_file(folder / "Clee.API" / "API.Tdisque.env", "ancienne\n");
    const ApiKeySpec spec{"Groq", "API.Tdisque.env", "NVS_TEST_KEY_DISQUE", "https://console.groq.com/keys"};
    auto text = testing::on_full_disk([&] {
      fs::current_path(folder);  // the key file found first: the one of the current folder
      auto r = store_api_key(spec, "gsk_neuve");
      return r ? "écrite dans " + r->string() : r.error().message;
    });
    EXPECT_EQ(testing::read_file(folder / "Clee.API" / "API.Tdisque.env"), "ancienne\n");
    // The count catches a temporary file left beside the key, which would make it 2; comparing the
    // content alone wouldn't show it.
    EXPECT_EQ(entries(folder / "Clee.API"), 1u);
    // An empty result becomes a sentence that no case expects, so a trial that couldn't be run
    // fails its case instead of passing unnoticed.
    return text.value_or("le processus d'essai a échoué");
  }
  // The local protection key made on a full disk: neither the key nor a part of it is left.
  std::string local_key_on_full_disk() {
    const fs::path key = dir.path() / "config" / "cle-locale";
    auto text = testing::on_full_disk([&] {
      auto r = platform::SecretProtector(key).protect("secret");
      return r ? std::string("protégé") : r.error();
    });
    // entries() gives 0 for an empty folder and for one that doesn't exist, so the check holds
    // whether or not the failed attempt made the folder.
    EXPECT_EQ(entries(key.parent_path()), 0u);
    return text.value_or("le processus d'essai a échoué");
  }
  // An export saved over an earlier one on a full disk: the earlier one stays as it was.
  std::string export_on_full_disk() {
    const fs::path path = dir.path() / "exports" / "export.csv";
    testing::write_file(path, "ancien");
    auto text = testing::on_full_disk([&] { return save_export(path); });
    EXPECT_EQ(testing::read_file(path), "ancien");
    EXPECT_EQ(entries(path.parent_path()), 1u);
    return text.value_or("le processus d'essai a échoué");
  }
  // The callback gives the destination: it ignores the text handed to it and returns `path`. Both
  // the full disk case and the case of the absent folder come through here.
  static std::string save_export(const fs::path& path) {
    auto r = analysis::save_export_file("date;t\n", "export.csv", [&](const std::string&) {
      return Result<std::optional<std::string>, std::string>(std::optional<std::string>(path.string()));
    });
    return r ? "enregistré" : r.error().display();
  }
  static std::size_t entries(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    // Counts the direct entries, without going into subfolders. Errors go to `ec` instead of being
    // thrown: a folder that can't be opened gives 0, and an error on the way ends the loop with
    // the count so far.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }

  fakes::FakeServer server;
  cloud::CloudClient client;
  testing::ScratchDir dir{"nvs-failure-texts"};
  int archives = 0;
};

TEST_F(FailureTexts, EachFailureSaysWhatHappened) {
  // The end shared by the identifier texts, closing a parenthesis opened before it. It appears
  // twice in each expected text, once in the listed detail and once in the refusal to switch on.
  const std::string id_rule = " ; a-z, 0-9, _ et - seulement, 1 à 64 caractères)";
  const auto workbook = [](const std::vector<std::uint8_t>& bytes) {
    auto r = import::read_elitech_workbook(bytes);
    return r ? std::string("réussi") : r.error().text();
  };
  xlsx::testing::WorkbookSpec crossed_tags;
  // `</c>` comes while `<v>` is still open: that is the fault. The expected column, 103, also
  // counts what write_workbook puts before the rows, so a change there moves it.
  crossed_tags.sheets = {{"Données", "<row><c><v>1</c></v></row>"}};
  const auto whole = xlsx::testing::write_workbook(crossed_tags);
  // `arrange` and `run` are functions so that they act in the loop, one case at a time; `text` is
  // worked out at once, while the table is being built.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<std::string()> run;
    std::string text;
  };
  const Case cases[] = {
      {"update answer above 64 KiB", [&] { server.queue(fakes::kUpdateService, endless(R"({"notes":")")); },
       [&] { return update_check(); },
       "Vérification des mises à jour impossible : réponse trop volumineuse, limite 64 Kio"},
      {"cloud answer above 64 KiB", [&] { server.queue(fakes::kCloudService, endless(R"({"kdf_salt":")")); },
       [&] { return prelogin(); }, cloud_text("réponse trop volumineuse, limite 64 Kio")},
      {"cloud login answered 503", [&] { server.queue(fakes::kCloudService, answer(503)); },
       [&] { return login(); }, cloud_text("HTTP 503 Service Unavailable")},
      {"cloud login redirected",
       [&] {
         // The redirection leads back to the same server. Expecting "HTTP 302 Found" shows that
         // the client reports the redirection instead of following it.
         server.queue(fakes::kCloudService, answer(302, {{"Location", server.base_url() + "/ailleurs"}}));
       },
       [&] { return login(); }, cloud_text("HTTP 302 Found")},
      {"cloud login refused", [&] { server.queue(fakes::kCloudService, answer(401)); },
       [&] { return login(); }, "Identifiant ou mot de passe incorrect."},
      {"archive file then entry below it", [] {},
       [&] {
         // `out` is a file, and `out/x` needs it as a folder. The text names the later entry
         // first, then the path that has both roles.
         return unpack({stored("manifest.json", "{}"), stored("out", "a"), stored("out/x", "b")});
       },
       "entrée en conflit dans l'archive : out/x (out y est à la fois un fichier et un dossier)"},
      {"archive entry then file above it", [] {},
       [&] {
         // No entry declares `ui/out` as a folder; `ui/out/x` implies it. The conflict has to be
         // found in this order too, when the file comes second.
         return unpack({stored("ui/out/x", "b"), stored("ui/out", "a")});
       },
       "entrée en conflit dans l'archive : ui/out (ui/out y est à la fois un fichier et un dossier)"},
      {"archive folder over a file", [] {},
       [&] {
         // The final slash makes the second entry a folder. The text quotes the entry with its
         // slash and the path in conflict without it.
         return unpack({stored("out", "a"), stored("out/", "")});
       },
       "entrée en conflit dans l'archive : out/ (out y est à la fois un fichier et un dossier)"},
      {"extension id with a capital", [] {}, [&] { return switch_on("Relief"); },
       "désactivée · identifiant d'extension invalide : Relief (caractère « R » non permis" + id_rule +
           " · activation refusée, identifiant d'extension invalide : Relief (caractère « R » non permis" +
           id_rule},
      {"extension id with an accent", [] {}, [&] { return switch_on("reliéf"); },
       "désactivée · identifiant d'extension invalide : reliéf (caractère « é » non permis" + id_rule +
           " · activation refusée, identifiant d'extension invalide : reliéf (caractère « é » non permis" +
           id_rule},
      {"extension id too long", [] {}, [&] { return switch_on(std::string(65, 'a')); },
       "désactivée · identifiant d'extension invalide : " + std::string(65, 'a') + " (plus de 64 caractères" +
           id_rule + " · activation refusée, identifiant d'extension invalide : " + std::string(65, 'a') +
           " (plus de 64 caractères" + id_rule},
      {"database file full", [] {}, [&] { return store_when_full(); }, std::string(kDiskFullText)},
      {"key file on a full disk", [] {}, [&] { return key_on_full_disk(); }, std::string(kDiskFullText)},
      {"local key on a full disk", [] {}, [&] { return local_key_on_full_disk(); },
       std::string(kDiskFullText)},
      {"export on a full disk", [] {}, [&] { return export_on_full_disk(); }, std::string(kDiskFullText)},
      {"export into a missing folder", [] {},
       [&] { return save_export(dir.path() / "absent" / "export.csv"); },
       "L'export n'a pas pu être écrit dans « " + (dir.path() / "absent" / "export.csv").string() +
           " » : le dossier ou le fichier n'existe pas (erreur système 2)"},
      {"workbook protected by a password", [] {},
       [&] {
         // An encrypted .xlsx is an OLE container holding these two streams, whereas an Excel
         // 97-2003 file holds a `Workbook` stream. Both cases are thus OLE files, told apart by
         // their stream names.
         return workbook(xlsx::testing::ole_file({"EncryptionInfo", "EncryptedPackage"}));
       },
       "Ce classeur est protégé par mot de passe et ne peut pas être lu. Ouvrez-le dans votre tableur, "
       "retirez le mot "
       "de passe, puis enregistrez-le au format .xlsx et importez ce fichier."},
      {"binary Excel 97-2003 workbook", [] {},
       [&] { return workbook(xlsx::testing::ole_file({"Workbook"})); },
       "Ce fichier est un classeur Excel 97–2003 (format binaire .xls), qui ne peut pas être lu ici. "
       "Ouvrez-le dans "
       "votre tableur et enregistrez-le au format .xlsx ou CSV, puis importez ce fichier."},
      {"workbook with crossed tags", [] {}, [&] { return workbook(whole); },
       "Classeur xlsx endommagé : XML invalide dans « xl/worksheets/sheet1.xml », ligne 2, colonne 103 : "
       "balise de "
       "fin qui ne correspond pas à la balise ouverte. Ouvrez-le dans votre tableur et enregistrez-le à "
       "nouveau au "
       "format .xlsx, ou exportez-le à nouveau depuis ElitechLog."},
      {"workbook cut short", [] {},
       [&] {
         // A zip without a comment ends with a 22-byte record from which its directory is found;
         // dropping 40 bytes takes it away. The crossed tags are still in this workbook, but the
         // archive can't be opened far enough to reach them.
         return workbook({whole.begin(), whole.end() - 40});
       },
       "Classeur xlsx endommagé : archive zip introuvable ou tronquée. Ouvrez-le dans votre tableur et "
       "enregistrez-le à nouveau au format .xlsx, ou exportez-le à nouveau depuis ElitechLog."},
  };
  // Each case is arranged just before it runs, so a queued answer is there for its own request.
  // EXPECT lets the later cases run after one has failed.
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(c.run(), c.text) << c.what;
  }
  // The same archive without the conflict unpacks, and a valid id is listed and switched on.
  EXPECT_EQ(unpack({stored("out/x", "b"), stored("out/y", "a"), stored("out/", "")}), "réussi");
  // No lib.so was written beside the manifest, so "activée" here doesn't show that a library was
  // loaded.
  EXPECT_EQ(switch_on("relief"), "activée ·  · activée");
}

}  // namespace
}  // namespace nvs
