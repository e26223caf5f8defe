/*
 * Encrypts and authenticates byte strings with OpenSSL's AES-256-GCM, and reverses it. seal_box
 * draws a nonce and passes it to seal_box_with_nonce, which writes nonce, ciphertext and tag into
 * one buffer; open_box takes the same layout apart and returns plaintext only once the tag has
 * verified. Library failures go through cipher_error, which turns OpenSSL's error queue into a
 * BoxError.
 */
#include "crypto/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "crypto/random.h"

namespace nvs::crypto {

namespace {

// Lets unique_ptr release the context on every early return.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

BoxError cipher_error(const char* step) {
  std::string detail = step;
  // Takes the oldest queued error, then the rest is cleared so that a later failure does not
  // report leftovers from this one.
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    detail += ": ";
    detail += buf;
  }
  ERR_clear_error();
  return BoxError{BoxErrorKind::Cipher, detail};
}

}  // namespace

Result<Bytes, BoxError> seal_box(ByteView key, ByteView plaintext) {
  BoxNonce nonce{};
  fill_random(nonce);
  return seal_box_with_nonce(key, nonce, plaintext);
}

Result<Bytes, BoxError> seal_box_with_nonce(ByteView key, const BoxNonce& nonce, ByteView plaintext) {
  if (key.size() != kBoxKeySize) return err(BoxError{BoxErrorKind::BadKey, "la clé doit faire 32 octets"});
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return err(cipher_error("EVP_CIPHER_CTX_new"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return err(cipher_error("EVP_EncryptInit_ex"));
  // Sized once for all three parts: 5 bytes of plaintext give 12 + 5 + 16 = 33, with the
  // ciphertext at offset 12 and the tag at 17.
  Bytes out(kBoxNonceSize + plaintext.size() + kBoxTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  // An empty plaintext skips the update and leaves `len` at 0; the box is then just nonce and tag.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kBoxNonceSize, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1)
    return err(cipher_error("EVP_EncryptUpdate"));
  int tail = 0;
  // GCM adds no padding, so this writes no bytes, but it completes the tag and must come before
  // the tag is read.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kBoxNonceSize + len, &tail) != 1)
    return err(cipher_error("EVP_EncryptFinal_ex"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBoxTagSize),
                          out.data() + kBoxNonceSize + plaintext.size()) != 1)
    return err(cipher_error("EVP_CTRL_GCM_GET_TAG"));
  return out;
}

Result<Bytes, BoxError> open_box(ByteView key, ByteView box) {
  if (key.size() != kBoxKeySize) return err(BoxError{BoxErrorKind::BadKey, "la clé doit faire 32 octets"});
  if (box.size() < kBoxOverhead) return err(BoxError{BoxErrorKind::TooShort, {}});
  // The size check above keeps this from wrapping; a box of exactly 28 bytes holds an empty
  // plaintext.
  const std::size_t n = box.size() - kBoxOverhead;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return err(cipher_error("EVP_CIPHER_CTX_new"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) != 1)
    return err(cipher_error("EVP_DecryptInit_ex"));
  Bytes plain(n);
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, box.data() + kBoxNonceSize, static_cast<int>(n)) != 1)
    return err(cipher_error("EVP_DecryptUpdate"));
  // Copied because the control call takes a non-const pointer and `box` is read-only.
  Bytes tag(box.end() - kBoxTagSize, box.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBoxTagSize), tag.data()) != 1)
    return err(cipher_error("EVP_CTRL_GCM_SET_TAG"));
  int tail = 0;
  // The tag is compared here, so it must be set before this call. Until it succeeds `plain` holds
  // unverified bytes, which are wiped on failure.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
    ERR_clear_error();
    wipe(plain);
    return err(BoxError{BoxErrorKind::Auth, {}});
  }
  return plain;
}

}  // namespace nvs::crypto
