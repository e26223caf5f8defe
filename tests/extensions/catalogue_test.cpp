// The signed catalogue on the fake server and installation from it: entry checks and signatures,
// caps, the guarded unpacking, the manifest match, staging while loaded and the start that applies it.

#include "catalogue_fixture.h"
#include "extensions/enabling.h"
#include "extensions/install.h"
#include "support/test_ca.h"

namespace nvs::testing {
namespace {

// One fetch meets good, refused and skipped entries together. A refused entry costs one printed
// line and does not stop the others from being listed.
TEST_F(CatalogueTest, ListsCheckedEntriesAndReportsEachRefusedOneOnce) {
  // Gives "autre" an installed 1.0.0, which the listing must report next to the catalogue's 2.0.0.
  install("autre");
  scanned();
  auto good = publish("autre", "2.0.0", archive("autre", "2.0.0"));
  auto api2 = publish("futur", "1.0.0", archive("futur", "1.0.0"), 2);
  // Correctly signed, yet it appears neither in the two listed entries nor in the expected lines:
  // it is dropped without a report.
  auto withdrawn = publish("thermique", "1.0.0", archive("thermique", "1.0.0"));
  auto forged = publish("demo", "1.0.0", archive("demo", "1.0.0"));
  forged.version = "1.0.1";  // signed for another version
  std::vector<std::pair<CatalogueEntry, std::string>> refused;
  // Applies the change after publish() has signed, and records the line it must cause. The changes
  // below touch only the address, size or signature, so the signed fields still match and the
  // reason is the intended one.
  auto variant = [&](std::string id, auto change, std::string reason) {
    CatalogueEntry e = publish(id, "1.0.0", archive(id, "1.0.0"));
    change(e);
    refused.emplace_back(e, "[nvs] catalogue : " + reason);
  };
  variant("majUscule", [](CatalogueEntry&) {}, "identifiant d'extension invalide : majUscule (caractère « U » non permis ; a-z, 0-9, _ et - "
          "seulement, 1 à 64 caractères)");
  // Begins with the allowed prefix, so a prefix comparison alone would let it through.
  variant("remonte", [&](CatalogueEntry& e) { e.url = source.origin + "/nvs/downloads/extensions/../x.zip"; },
          "remonte : adresse de téléchargement non autorisée");
  variant("longue", [&](CatalogueEntry& e) {
    e.url = source.origin + "/nvs/downloads/extensions/";
    // The padding is computed because the base address varies in length; the total is 301
    // characters each time.
    e.url += std::string(301 - e.url.size(), 'a');
  }, "longue : adresse de téléchargement non autorisée");
  variant("ailleurs", [](CatalogueEntry& e) { e.url = "https://example.invalid/nvs/downloads/extensions/a.zip"; },
          "ailleurs : adresse de téléchargement non autorisée");
  variant("vide", [](CatalogueEntry& e) { e.size = 0; }, "vide : taille annoncée invalide");
  // 67108865 is 64 MiB plus one byte.
  variant("enorme", [](CatalogueEntry& e) { e.size = 67108865; }, "enorme : taille annoncée invalide");
  // Valid Base64 of 63 bytes: the wrong length gets the same reason as text that is not Base64 at
  // all.
  variant("courte", [](CatalogueEntry& e) { e.signature = crypto::base64_encode(std::string(63, 'x')); },
          "courte : signature illisible");
  variant("brouillee", [](CatalogueEntry& e) { e.signature = "pas du base64"; }, "brouillee : signature illisible");

  std::vector<CatalogueEntry> all = {forged, good, withdrawn, api2};
  for (auto& [e, line] : refused) all.push_back(e);
  set_catalogue(all);
  // An empty folder of that name is enough for the entry to be shown as waiting for a restart.
  fs::create_directories(data / "extensions-en-attente" / "futur");

  auto listed = extensions::fetch_extension_catalogue(*host, source);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(extensions::catalogue_listing_json((*listed)[0]),
            "{\"id\":\"autre\",\"name\":\"Démo autre\",\"version\":\"2.0.0\",\"api_version\":1,\"description\":"
            "\"Une extension de test\",\"size\":" + std::to_string(good.size) + ",\"sha256\":\"" + good.sha256 +
                "\",\"signature\":\"" + good.signature + "\",\"url\":\"" + good.url +
                "\",\"installed_version\":\"1.0.0\",\"compatible\":true,\"pending_restart\":false}");
  // An extension asking for a newer API stays in the list, marked as not compatible; only its
  // installation is refused.
  EXPECT_EQ((*listed)[1].entry.id, "futur");
  EXPECT_FALSE((*listed)[1].compatible);
  EXPECT_TRUE((*listed)[1].pending_restart);
  EXPECT_FALSE((*listed)[1].installed_version);

  // Lines follow the catalogue's order, with the forged entry first. Comparing whole lists also
  // proves that nothing is reported twice.
  std::vector<std::string> expected = {"[nvs] catalogue : demo : signature invalide, extension refusée"};
  for (auto& [e, line] : refused) expected.push_back(line);
  EXPECT_EQ(catalogue_lines(), expected);

  // Not compatible: refused before any download.
  server.clear();
  auto r = extensions::install_extension(*host, "futur", source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "futur 1.0.0 demande l'API v2, cette version de l'application fournit la v1 : mettez l'application à jour");
  // The one request is the catalogue itself: install_extension fetches it again instead of relying
  // on the earlier listing, and stops before the archive.
  ASSERT_EQ(server.requests("catalogue").size(), 1u);
  EXPECT_EQ(server.requests("catalogue")[0].path, "/nvs/downloads/extensions/catalogue.json");
}

TEST_F(CatalogueTest, AbsentCatalogueIsEmptyAndBodiesAreCappedAtOneMebibyte) {
  // Nothing has been published yet. That counts as an empty catalogue, not an error, and an
  // installation then says that the extension is not listed.
  auto none = extensions::fetch_extension_catalogue(*host, source);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto r = extensions::install_extension(*host, "demo", source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "demo n'est pas (ou plus) au catalogue");

  std::string body = "{\"extensions\":[]}";
  // Spaces after the object are valid JSON, so the body can be brought to exactly 1048576 bytes
  // and still parse. One more space passes the cap.
  body += std::string(1048576 - body.size(), ' ');
  fakes::publish_download(server, "catalogue.json", body);
  auto exact = extensions::fetch_extension_catalogue(*host, source);
  ASSERT_TRUE(exact.ok()) << exact.error();
  fakes::publish_download(server, "catalogue.json", body + " ");
  auto over = extensions::fetch_extension_catalogue(*host, source);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "réponse trop volumineuse");

  // A malformed entry makes the whole catalogue unreadable, unlike the entries with bad values
  // above, which are dropped one by one. The second text of each pair is a fragment the error must
  // contain. The third case is 4294967296, one more than 32 bits hold.
  for (auto [text, why] : std::vector<std::pair<std::string, std::string>>{
           {R"({"extensions":[],"extensions":[]})", "duplicate"},
           {R"({"extensions":[{"id":"a","name":"A","version":"1","api_version":1,"size":-1,"sha256":"",)"
            R"("signature":"","url":""}]})", "invalid value: integer `-1`"},
           {R"({"extensions":[{"id":"a","name":"A","version":"1","api_version":4294967296,"size":1,"sha256":"",)"
            R"("signature":"","url":""}]})", "invalid"},
           {R"({"extensions":[{"id":"a","name":"A","version":"1","api_version":1,"size":1,"sha256":""}]})",
            "missing field `signature`"}}) {
    fakes::publish_download(server, "catalogue.json", text);
    auto bad = extensions::fetch_extension_catalogue(*host, source);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_TRUE(bad.error().starts_with("catalogue illisible : ")) << bad.error();
    EXPECT_NE(bad.error().find(why), std::string::npos) << bad.error();
  }

  // A server failure is reported as an error, where an absent catalogue gives an empty list. The
  // message names the host without its port.
  fakes::Scenario unavailable;
  unavailable.status = 503;
  server.queue(fakes::kCatalogueService, unavailable);
  auto down = extensions::fetch_extension_catalogue(*host, source);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error(), "127.0.0.1 : HTTP 503");
}

// Follows one extension through its life: direct installation, loading, an update set aside while
// the library is in use, and the start that puts it in place.
TEST_F(CatalogueTest, InstallsThenStagesOverTheLoadedLibraryAndTheNextStartAppliesIt) {
  auto v1 = publish("demo", "1.0.0", archive("demo", "1.0.0", {xlsx::testing::stored("ui/index.html", "<p>x</p>")}));
  v1.sha256 = crypto::sha256_hex(archive("demo", "1.0.0", {xlsx::testing::stored("ui/index.html", "<p>x</p>")}));
  for (auto& c : v1.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // case ignored
  // The signed message carries the digest as written, so the signature has to be made again after
  // the change to upper case.
  sign(v1);
  set_catalogue({v1});
  auto first = extensions::install_extension(*host, "demo", source);
  ASSERT_TRUE(first.ok()) << first.error();
  // Nothing is loaded yet, so the files go straight into the extensions folder and no restart is
  // needed.
  EXPECT_EQ(extensions::install_result_json(*first), R"({"id":"demo","version":"1.0.0","restart_required":false})");
  EXPECT_EQ(info("demo").version, "1.0.0");
  EXPECT_EQ(read_file(data / "extensions" / "demo" / "ui" / "index.html"), "<p>x</p>");
  EXPECT_FALSE(leftovers());

  // Enabling loads the library. From here on the installed folder is in use, which sends the next
  // installation to the waiting folder.
  ASSERT_TRUE(extensions::set_extension_enabled_blocking(*host, "demo", true).ok());
  ASSERT_EQ(info("demo").state, extensions::ExtensionState::active());
  auto v2 = publish("demo", "1.1.0", archive("demo", "1.1.0"));
  set_catalogue({v2});
  auto second = extensions::install_extension(*host, "demo", source);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(extensions::install_result_json(*second), R"({"id":"demo","version":"1.1.0","restart_required":true})");
  // The running version keeps its files; only the waiting folder holds 1.1.0.
  EXPECT_NE(read_file(data / "extensions" / "demo" / "manifest.json").find("1.0.0"), std::string::npos);
  EXPECT_NE(read_file(data / "extensions-en-attente" / "demo" / "manifest.json").find("1.1.0"), std::string::npos);
  EXPECT_FALSE(leftovers());
  auto listed = extensions::fetch_extension_catalogue(*host, source);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE((*listed)[0].pending_restart);
  // Until the restart, the listing goes on showing the version that is really in place.
  EXPECT_EQ((*listed)[0].installed_version, "1.0.0");

  // The next start.
  extensions::unload_extension(*host, "demo");
  std::vector<std::string> out;
  // Both callbacks write to the same list, so an unexpected message on either one would break the
  // comparison below.
  extensions::apply_staged_extension_updates(
      data, [&](std::string_view l) { out.emplace_back(l); }, [&](std::string_view l) { out.emplace_back(l); });
  EXPECT_EQ(out, std::vector<std::string>{"[nvs] extension demo : mise à jour appliquée"});
  EXPECT_NE(read_file(data / "extensions" / "demo" / "manifest.json").find("1.1.0"), std::string::npos);
  // The waiting folder is used up, so a later start has nothing left to apply for this extension.
  EXPECT_FALSE(fs::exists(data / "extensions-en-attente" / "demo"));
}

// Each case fails at a different point of the installation over an existing 1.0.0, and all must
// end the same way: nothing left from unpacking and the old manifest unchanged.
TEST_F(CatalogueTest, RefusedArchivesLeaveNoUnpackingFolderAndTheInstalledVersionAlone) {
  install("demo");
  const std::string before = read_file(data / "extensions" / "demo" / "manifest.json");
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
    // Empty by default, so a case that needs no altered entry can leave it out.
    std::function<void(CatalogueEntry&)> change = {};
  };
  // The cases go from the received bytes to the unpacked content. 268435457 is 256 MiB plus one
  // byte. The absolute library is a real file on disk, and "../demo" leads from the unpacking
  // folder back to the installed version; both are refused because the library has to be inside
  // the archive itself.
  std::vector<Case> cases = {
      {"short body", archive("demo", "2.0.0"), "demo : taille reçue différente de celle annoncée",
       [](CatalogueEntry& e) { e.size += 1; }},
      {"other digest", archive("demo", "2.0.0"), "demo : empreinte SHA-256 différente, archive refusée",
       [](CatalogueEntry& e) { e.sha256 = std::string(64, '0'); }},
      {"climbing name", archive("demo", "2.0.0", {xlsx::testing::stored("../x", "x")}),
       "chemin refusé dans l'archive : ../x"},
      {"over 256 MiB", archive("demo", "2.0.0", {xlsx::testing::zeros("gros.bin", 268435457)}),
       "archive trop volumineuse une fois décompressée"},
      {"other version", archive("demo", "2.0.1"), "le manifeste de l'archive ne correspond pas au catalogue"},
      {"no library",
       zip_of({xlsx::testing::deflated("manifest.json", manifest_json("demo", "lib/absente.so"))}),
       "bibliothèque lib/absente.so absente de l'archive"},
      {"absolute library",
       zip_of({xlsx::testing::deflated("manifest.json", manifest_json("demo", test_extension("normal").string()))}),
       "bibliothèque " + test_extension("normal").string() + " absente de l'archive"},
      {"library climbing out",
       zip_of({xlsx::testing::deflated("manifest.json", manifest_json("demo", "../demo/lib/demo.so"))}),
       "bibliothèque ../demo/lib/demo.so absente de l'archive"},
      {"no manifest", zip_of({xlsx::testing::stored("lib/demo.so", "x")}), "manifest.json absent de l'archive"},
      {"not a zip", "pas une archive", "archive illisible : "},
  };
  for (auto& c : cases) {
    // The manifests in the library cases keep version 1.0.0, so the entry must announce it too, or
    // the mismatch with the catalogue would be reported in place of the missing library. The
    // suffix test catches "no library" and "absolute library"; "library climbing out" ends
    // otherwise and is named.
    const bool first_version = c.name.ends_with("library") || c.name == "library climbing out" ||
                               c.name == "no manifest" || c.name == "not a zip";
    auto e = publish("demo", first_version ? "1.0.0" : "2.0.0", c.archive);
    if (c.change) {
      c.change(e);
      // Without a new signature the altered digest would fail the signature check, and the
      // comparison with the received archive would never be reached.
      sign(e);
    }
    set_catalogue({e});
    auto r = extensions::install_extension(*host, "demo", source);
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the start is compared, because the text after "archive illisible : " is left open.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    EXPECT_FALSE(leftovers()) << c.name;
    EXPECT_EQ(read_file(data / "extensions" / "demo" / "manifest.json"), before) << c.name;
  }
}

TEST(ArchiveUnpacking, GuardsEveryNameAndCountsSizes) {
  ScratchDir dir;
  // The names cover climbing, absolute paths, drive letters and backslashes, which are refused on
  // every platform. "a/.." does not leave the destination but resolves to the destination itself,
  // which is no place for a file.
  for (std::string bad : {"../x", "a/../../x", "/etc/x", "C:x", "c:/x", "a\\b", "..\\x", "a/.."}) {
    const fs::path dest = dir.path() / "refus";
    // Starts each round without the folder, so nothing from an earlier name can affect the next.
    fs::remove_all(dest);
    auto r = extensions::unpack_archive(zip_of({xlsx::testing::stored(bad, "x")}), dest);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "chemin refusé dans l'archive : " + bad);
  }

  const fs::path dest = dir.path() / "ok";
  // The limit is exact: 1 byte for racine.txt and 60 for f.txt make the 61 allowed.
  auto r = extensions::unpack_archive(
      zip_of({xlsx::testing::stored("dossier/", ""), xlsx::testing::stored("a/../racine.txt", "r"),
              xlsx::testing::deflated("./dossier/f.txt", std::string(60, 'f')),
              xlsx::testing::stored("vide/", "")}),
      dest, 61);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(dest / "racine.txt"), "r");
  EXPECT_EQ(read_file(dest / "dossier" / "f.txt"), std::string(60, 'f'));
  EXPECT_TRUE(fs::is_directory(dest / "vide"));
  // "a/../racine.txt" is accepted since it stays inside. It is resolved as text, so the folder "a"
  // is never created.
  EXPECT_FALSE(fs::exists(dest / "a"));

  // Each file fits on its own, but 31 + 31 = 62 is one over: the limit applies to the archive as a
  // whole.
  auto over = extensions::unpack_archive(
      zip_of({xlsx::testing::stored("a", std::string(31, 'a')), xlsx::testing::stored("b", std::string(31, 'b'))}),
      dir.path() / "trop", 61);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "archive trop volumineuse une fois décompressée");

  // Sizes declared smaller than what the entry inflates to: the bytes written count too.
  auto lying = xlsx::testing::deflated("menteur", std::string(500, 'm'));
  // The declared 10 bytes pass a limit of 100, while the real content has 500. Only counting
  // during the writing can stop it.
  lying.declared_size = 10;
  auto lied = extensions::unpack_archive(zip_of({lying}), dir.path() / "menteur", 100);
  EXPECT_FALSE(lied.ok());
  // Either outcome is accepted, no file or a partial one, as long as no more than 100 bytes
  // reached the disk.
  EXPECT_LE(fs::exists(dir.path() / "menteur" / "menteur") ? fs::file_size(dir.path() / "menteur" / "menteur") : 0u,
            100u);
}

// Both fetches use the same server and address and differ only in the authority given to the
// client.
TEST(CatalogueOverHttps, TrustsTheCaHandedToTheClient) {
  TestCa ca;
  fakes::FakeServer tls;
  tls.use_tls(ca.cert, ca.key);
  fakes::add_catalogue_service(tls);
  ASSERT_TRUE(tls.start());
  fakes::publish_download(tls, "catalogue.json", "{}");
  // No key is given: fetch_capped only brings back the body, and signatures are checked on the
  // entries later.
  extensions::CatalogueSource source{tls.base_url(), ca.pem};
  auto body = extensions::fetch_capped(source, tls.base_url() + "/nvs/downloads/extensions/catalogue.json", 10);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "{}");
  // Without the test authority the certificate is not accepted, and the failure is reported as an
  // unreachable host, not as an HTTP status.
  source.ca_pem.clear();
  auto untrusted = extensions::fetch_capped(source, tls.base_url() + "/nvs/downloads/extensions/catalogue.json", 10);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().starts_with("127.0.0.1 injoignable : ")) << untrusted.error();
}

TEST(CatalogueKey, ShippedProgramVerifiesWithThePublishersKeyAndFixedContext) {
  // Replacing the publisher's key means changing this value as well.
  EXPECT_EQ(crypto::hex_encode(crypto::builtin_catalogue_key()),
            "d2a4aef2e8b6618b93043b2de7a0a3ad78ba0719a7884660755137bbb8335e65");
  EXPECT_EQ(extensions::default_catalogue_source().key, crypto::builtin_catalogue_key());
  // A zero byte separates the fields: 16 + 1 + 4 + 1 + 3 + 1 + 1 + 1 + 2 = 30 bytes. The literal
  // is split because "\01" would be read as a single octal escape. The API version is written as
  // decimal text, and the digest keeps its case.
  EXPECT_EQ(extensions::catalogue_signed_message("demo", "1.0", 1, "AB"),
            std::string("nvs-catalogue-v1\0demo\0" "1.0\0" "1\0AB", 30));
}

}  // namespace
}  // namespace nvs::testing
