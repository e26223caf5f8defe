#pragma once
// Update packages made in the tests: a generated Ed25519 key, a manifest for an executable, and
// the ZIP written to a file, signed or not.

#include <openssl/pem.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "support/sandbox.h"
#include "support/test_signer.h"
#include "support/zip_writer.h"
#include "update/package.h"

namespace nvs::update::testing {

// The shared test signer with what the update tests need on top.
class TestKey : public nvs::testing::TestSigner {
 public:
  // A signature file over the package's signed message.
  std::string signature_file(const PackageManifest& m, std::uint64_t size, const std::string& key_id = "nvs-key-01") const {
    Json j = Json::object();
    j["format"] = 1;
    j["key_id"] = key_id;
    j["signature"] = crypto::base64_encode(std::string_view(sign(package_signed_message(m, size))));
    return j.dump();
  }

  void write_pem(const std::filesystem::path& p) const {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }

  std::string public_hex() const { return crypto::hex_encode(public_key); }
  // A key table naming this key "nvs-key-01".
  std::vector<crypto::SigningKey> table() const { return {crypto::SigningKey{"nvs-key-01", public_key}}; }
};

inline PackageManifest manifest_for(const std::string& executable, const std::string& version = "0.7.0") {
  PackageManifest m;
  m.type = "nvs-update";
  m.version = version;
  m.title = "Nivaloe " + version;
  m.changelog = "Corrections.";
  m.checksum_sha256 = crypto::sha256_hex(std::string_view(executable));
  return m;
}

inline std::string manifest_text(const PackageManifest& m) { return package_manifest_json(m).dump(); }

// Writes a ZIP of the given entries to `path`.
inline void write_package(const std::filesystem::path& path, const std::vector<xlsx::testing::ZipEntry>& entries) {
  const auto bytes = xlsx::testing::write_zip(entries);
  nvs::testing::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// manifest.json, the executable at the root, and manifest.sig signed by `key` over the manifest
// (signed_manifest when given, to sign other values than those written).
inline void write_signed_package(const std::filesystem::path& path, const std::string& executable,
                                 const PackageManifest& m, const TestKey& key) {
  write_package(path, {xlsx::testing::stored("manifest.json", manifest_text(m)),
                       xlsx::testing::deflated("nivaloe", executable),
                       xlsx::testing::stored("manifest.sig", key.signature_file(m, executable.size()))});
}

}  // namespace nvs::update::testing
