// For the publisher: signs one extension catalogue entry with the catalogue's Ed25519 private key
// (a PEM file) and prints the entry's "signature" value (Base64).
//
//   nvs-sign-catalogue-entry KEY.pem ID VERSION API_VERSION SHA256

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "extensions/catalogue.h"

// Checks the arguments, loads the private key, signs the message that catalogue_signed_message
// builds from the entry's fields, and prints the 64-byte signature in Base64. The key and the
// signing context are freed on every return by their owners. Wrong usage or a bad API_VERSION
// exits with 2, a failure with the key or the signing with 1.
int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage : %s CLE_PRIVEE.pem ID VERSION API_VERSION SHA256\n", argv[0]);
    return 2;
  }
  const std::string api_text = argv[4];
  // The order matters: with digits only and at most 10 of them, std::stoull cannot throw, as
  // 9999999999 fits in 64 bits. The last test then refuses what exceeds 32 bits, such as
  // 4294967296.
  if (api_text.empty() || api_text.size() > 10 || api_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(api_text) > 0xFFFFFFFFull) {
    std::fprintf(stderr, "API_VERSION : entier de 0 à 4294967295 attendu\n");
    return 2;
  }
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(argv[1], "rb"), &std::fclose);
  if (!file) {
    std::perror(argv[1]);
    return 1;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    std::fprintf(stderr, "%s : clé privée Ed25519 (PEM) attendue\n", argv[1]);
    return 1;
  }
  const std::string message = nvs::extensions::catalogue_signed_message(
      argv[2], argv[3], static_cast<std::uint32_t>(std::stoull(api_text)), argv[5]);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 hashes internally, so the digest argument stays null and the message is signed in one
  // call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != 64) {
    std::fprintf(stderr, "signature impossible\n");
    return 1;
  }
  std::printf("%s\n", nvs::crypto::base64_encode(nvs::crypto::ByteView(signature, 64)).c_str());
  return 0;
}
