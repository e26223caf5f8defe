/*
 * Builds the publisher's side of an installation in memory and serves it locally. archive() makes
 * the zip bytes, publish() hashes, signs and serves them and returns the matching entry, and
 * set_catalogue() serves the list that the code under test fetches through source. A test may
 * alter an entry between the last two steps, but must call sign() again if it touches a signed
 * field and wants the signature to hold.
 */
#pragma once
// The signed catalogue on the fake server over a data folder: entries signed with a test key and
// their archives published for download, ready for installation.

#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "extension_fixture.h"
#include "extensions/catalogue.h"
#include "fakes/fake_catalogue.h"
#include "fakes/fake_server.h"
#include "support/test_signer.h"
#include "support/zip_writer.h"

namespace nvs::testing {

using extensions::CatalogueEntry;
using xlsx::testing::ZipEntry;

inline std::string zip_of(const std::vector<ZipEntry>& entries) {
  auto bytes = xlsx::testing::write_zip(entries);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string entry_json(const CatalogueEntry& e) {
  Json j = {{"id", e.id},
            {"name", e.name},
            {"version", e.version},
            {"api_version", e.api_version},
            {"size", e.size},
            {"sha256", e.sha256},
            {"signature", e.signature},
            {"url", e.url},
            {"description", e.description}};
  return j.dump();
}

class CatalogueTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    fakes::add_catalogue_service(server);
    // The origin is read once the server runs. publish() builds its addresses from the same
    // base_url(), so they fall under the allowed origin.
    ASSERT_TRUE(server.start());
    source.origin = server.base_url();
    source.key = signer.public_key;
    scanned();
  }

  // A signed entry for an archive published on the server under "{id}-{version}.zip".
  CatalogueEntry publish(const std::string& id, const std::string& version, const std::string& archive,
                         std::uint32_t api = 1) {
    CatalogueEntry e;
    e.id = id;
    e.name = "Démo " + id;
    e.version = version;
    e.api_version = api;
    e.size = archive.size();
    e.sha256 = crypto::sha256_hex(archive);
    e.url = server.base_url() + "/nvs/downloads/extensions/" + id + "-" + version + ".zip";
    e.description = "Une extension de test";
    sign(e);
    fakes::publish_download(server, id + "-" + version + ".zip", archive);
    return e;
  }
  // Covers the identifier, version, API version and digest. Changing the size, address or
  // description leaves the signature valid.
  void sign(CatalogueEntry& e) const {
    e.signature = crypto::base64_encode(std::string_view(
        signer.sign(extensions::catalogue_signed_message(e.id, e.version, e.api_version, e.sha256))));
  }
  void set_catalogue(const std::vector<CatalogueEntry>& entries) {
    std::string body = "{\"extensions\":[";
    // The comma goes before every entry but the first, so an empty list still gives
    // {"extensions":[]}.
    for (std::size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entry_json(entries[i]);
    fakes::publish_download(server, "catalogue.json", body + "]}");
  }

  // An extension archive: manifest and the normal test library at lib/demo.so.
  static std::string archive(const std::string& id, const std::string& version,
                             std::vector<ZipEntry> extra = {}) {
    std::string manifest = manifest_json(id);
    // Depends on manifest_json() writing "1.0.0": if that text were not found, replace() would
    // throw std::out_of_range. Only its first occurrence changes.
    manifest.replace(manifest.find("1.0.0"), 5, version);
    std::vector<ZipEntry> entries = {
        xlsx::testing::deflated("manifest.json", manifest),
        xlsx::testing::deflated("lib/demo.so", read_file(test_extension("normal")))};
    for (auto& e : extra) entries.push_back(std::move(e));
    return zip_of(entries);
  }

  // Looks for unpacking folders left beside the installed extensions. The extensions folder must
  // exist, or the iterator throws.
  bool leftovers() const {
    for (const auto& e : fs::directory_iterator(data / "extensions"))
      if (e.path().filename().native().starts_with(".installation-")) return true;
    return false;
  }
  // Keeps the printed order and drops other lines, so a test can compare the whole list and notice
  // an extra report.
  std::vector<std::string> catalogue_lines() {
    std::vector<std::string> out;
    for (auto& l : printed())
      if (l.starts_with("[nvs] catalogue : ")) out.push_back(l);
    return out;
  }

  fakes::FakeServer server;
  TestSigner signer;
  extensions::CatalogueSource source;
};

}  // namespace nvs::testing
