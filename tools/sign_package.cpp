// Publisher's tool: signs an update package (.nvs) with an Ed25519 private key read from a PEM
// file, writing manifest.sig into the package. The key file never enters the repository.
// Usage: nvs-sign-package <private-key.pem> <package.nvs> [key-id]   (key id: nvs-key-01)

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <cstdio>
#include <memory>
#include <string>

#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "update/package.h"

namespace {

// Signs a package in place: main loads the key, opens the archive, reads the manifest and the
// executable, checks that the declared digest matches, then signs and adds manifest.sig. Nothing
// is written to the package before zip_close, so a failure up to there leaves it as it was. Such
// failures go through discard, which drops the open archive and then reports with fail.
int fail(const std::string& text) {
  std::fprintf(stderr, "nvs-sign-package : %s\n", text.c_str());
  return 1;
}

std::string zip_message(zip_t* z) { return zip_strerror(z); }

bool read_entry(zip_t* z, const char* name, std::string& out) {
  zip_file_t* f = zip_fopen(z, name, 0);
  if (!f) return false;
  char chunk[65536];
  zip_int64_t n = 0;
  while ((n = zip_fread(f, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  // zip_fread gives 0 at the end of the entry and a negative number on error, so a read that broke
  // off is not taken for a short entry. The result of closing counts too.
  const bool ok = n == 0;
  return zip_fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage : nvs-sign-package <clé-privée.pem> <paquet.nvs> [id-de-clé]\n");
    return 2;
  }
  const std::string key_id = argc == 4 ? argv[3] : "nvs-key-01";

  std::FILE* key_file = std::fopen(argv[1], "rb");
  if (!key_file) return fail(std::string("clé illisible : ") + argv[1]);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::fclose(key_file);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return fail("le fichier ne contient pas de clé privée Ed25519 (PEM)");

  int code = 0;
  // ZIP_CHECKCONS adds consistency checks on the archive, and opening fails if they do.
  zip_t* z = zip_open(argv[2], ZIP_CHECKCONS, &code);
  if (!z) return fail(std::string("archive illisible : ") + argv[2]);
  auto discard = [&](const std::string& text) {
    zip_discard(z);
    return fail(text);
  };

  std::string manifest_text;
  if (!read_entry(z, "manifest.json", manifest_text)) return discard("manifest.json absent ou illisible");
  auto manifest = nvs::update::read_package_manifest(manifest_text);
  if (!manifest) return discard("manifeste invalide : " + manifest.error());
  const char* entry = nullptr;
  // The first name found wins, so kExecutableEntry is preferred when the package has both.
  for (auto name : {nvs::update::kExecutableEntry, nvs::update::kPayloadExecutableEntry}) {
    if (zip_name_locate(z, std::string(name).c_str(), 0) >= 0) {
      entry = name.data();
      break;
    }
  }
  if (!entry) return discard("exécutable absent du paquet");
  std::string executable;
  if (!read_entry(z, entry, executable)) return discard("exécutable illisible : " + zip_message(z));
  const std::string digest = nvs::crypto::sha256_hex(std::string_view(executable));
  // Upper-case digits in the manifest are lowered before the comparison, so "AB12" and "ab12"
  // count as the same digest.
  std::string declared = manifest->checksum_sha256;
  for (char& c : declared)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (declared != digest) return discard("checksum_sha256 du manifeste différent de l'exécutable (" + digest + ")");

  // The size signed is that of the executable just read from the archive, after its digest has
  // matched.
  const std::string message = nvs::update::package_signed_message(*manifest, executable.size());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != 64)
    return discard("signature impossible");

  nlohmann::ordered_json sig = nlohmann::ordered_json::object();
  sig["format"] = 1;
  sig["key_id"] = key_id;
  sig["signature"] = nvs::crypto::base64_encode(nvs::crypto::ByteView(signature, 64));
  // With 0 as its last argument, zip_source_buffer neither copies the bytes nor frees them, and
  // libzip reads them only in zip_close. The string must therefore live until then, and each path
  // below deletes it itself.
  auto* owned = new std::string(sig.dump() + "\n");
  zip_source_t* source = zip_source_buffer(z, owned->data(), owned->size(), 0);
  // ZIP_FL_OVERWRITE replaces an existing manifest.sig, so a package can be signed again. The
  // archive takes over the source only on success; after a failure it has to be freed here.
  if (!source || zip_file_add(z, "manifest.sig", source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    if (source) zip_source_free(source);
    delete owned;
    return discard("écriture de manifest.sig impossible : " + zip_message(z));
  }
  // A failed zip_close leaves the archive open, so it still has to be discarded. The message is
  // copied first because it belongs to the archive.
  if (zip_close(z) != 0) {
    const std::string text = zip_message(z);
    zip_discard(z);
    delete owned;
    return fail("paquet non écrit : " + text);
  }
  delete owned;

  // A raw Ed25519 public key is 32 bytes, printed as 64 hex digits to show which key signed.
  unsigned char pub[32];
  std::size_t pub_len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len);
  std::printf("manifest.sig écrit (clé %s, publique %s)\n", key_id.c_str(),
              nvs::crypto::hex_encode(nvs::crypto::ByteView(pub, pub_len)).c_str());
  return 0;
}
