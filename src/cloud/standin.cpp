/*
 * Wraps OpenSSL, Argon2 and the JSON parser behind functions that take and return byte strings.
 * Most failures come back as an error text or an empty optional, but a failing random generator
 * ends the process. Sealing and opening share one layout, ciphertext then a 16-byte tag, and must
 * be given the same key and nonce. The functions keep no state between calls.
 */
#include "cloud/standin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <set>
#include <stdexcept>
#include <vector>

namespace nvs::cloud::standin {

std::string sha256(std::string_view data) {
  unsigned char out[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// OpenSSL reads 32 key bytes and 12 nonce bytes through the raw pointers, so callers must supply
// those lengths. A nonce must not serve twice under one key, or GCM loses its protection.
Result<std::string, std::string> aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return err(std::string("context"));
  std::string out(plain.size() + 16, '\0');
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1;
  if (ok && !plain.empty())
    ok = EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                           reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1;
  int fin = 0;
  // GCM ciphertext is as long as the plaintext and this step adds no bytes; it completes the tag,
  // which can only be fetched afterwards.
  if (ok) ok = EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + plain.size(), &fin) == 1;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return err(std::string("aes-gcm"));
  return out;
}

std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (sealed.size() < 16) return std::nullopt;
  const std::size_t n = sealed.size() - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  std::string out(n, '\0');
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1;
  if (ok && n > 0)
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                           reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(n)) == 1;
  std::string tag(sealed.substr(n));
  // The expected tag has to be set before the final call, which does the comparison. Until that
  // succeeds the bytes in `out` are unverified, and on failure they are dropped.
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  int fin = 0;
  if (ok) ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Aborting keeps a caller from ever using the zero-filled buffer as a key or nonce.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

std::string base64_encode(std::string_view data) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte that the resize removes.
  // Five input bytes reserve 4 * 2 + 1 = 9 and leave 8 characters.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Each group of four characters fills 24 bits, and each '=' drops one output byte. "TQ==" gives 19
// and 16, whose top eight bits are 77, the single byte "M". Line breaks and spaces are refused,
// and empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      unsigned d = 0;
      if (c == '=') {
        // Padding is accepted only in the last two places of the final group.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        const auto p = alphabet.find(c);
        if (p == std::string_view::npos) return std::nullopt;
        d = static_cast<unsigned>(p);
      }
      v = (v << 6) | d;
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

Result<Json, std::string> parse_json_strict(std::string_view text) {
  // One set of keys per object still open, innermost last. The same key may therefore appear in a
  // nested or sibling object: {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    // True keeps the value in the result. A repeated key is only noted, so a syntax error later in
    // the text is reported instead of it.
    return true;
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), cb);
    if (!duplicate.empty()) return err("duplicate field `" + duplicate + "`");
    return v;
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

// OPENSSL_cleanse is not optimised away as a plain memset could be. The string keeps its length,
// now filled with zeros.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace nvs::cloud::standin

#include <argon2.h>

namespace nvs::cloud::standin {

Result<std::string, std::string> argon2id_64(std::string_view password, std::string_view salt) {
  std::string out(64, '\0');
  // The costs are passed as passes, memory in KiB, then lanes. Changing any of them, or the output
  // length, changes the bytes derived from the same password and salt. Argon2 refuses a salt
  // shorter than 8 bytes, which comes back as an error text.
  const int rc = argon2id_hash_raw(3, 65536, 1, password.data(), password.size(), salt.data(), salt.size(),
                                   out.data(), out.size());
  if (rc != ARGON2_OK) return err(std::string(argon2_error_message(rc)));
  return out;
}

Result<std::string, std::string> protect(std::string_view secret) { return std::string(secret); }
Result<std::string, std::string> unprotect(std::string_view stored) { return std::string(stored); }

}  // namespace nvs::cloud::standin
