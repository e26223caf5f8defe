/*
 * Verifies a detached signature file against a message. verify_signature_maj builds the tagged
 * message and hands it to verify_detached_signature, which reads the JSON, finds the key, checks
 * that it is a curve point, decodes the Base64 and then verifies. Each step needs the result of
 * the one before, and the first failure supplies the error text. On success the caller gets the
 * identifier of the matching key.
 */
#include "crypto/signature_maj.h"

#include <openssl/bn.h>

#include <memory>

#include "core/helpers.h"
#include "core/json_strict.h"
#include "core/utf8.h"
#include "crypto/base64.h"

namespace nvs::crypto {
namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
// Can hold null when allocation fails; the user tests for it.
Bn bn() { return Bn(BN_new(), BN_free); }

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

Result<SignatureMaj, std::string> deserialize_signature_maj(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return err(std::move(parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return err(std::string("invalid type: expected struct SignatureMaj"));
  SignatureMaj sig;
  const auto format = j.find("format");
  if (format == j.end()) return err(std::string("missing field `format`"));
  // The type test comes first, so a negative or fractional number is refused before conversion.
  // The bound makes the cast to 32 bits lossless: 4294967296 is refused.
  if (!format->is_number_unsigned() || format->get<std::uint64_t>() > 0xFFFFFFFFull) {
    return err(std::string("invalid value for `format`, expected u32"));
  }
  sig.format = static_cast<std::uint32_t>(format->get<std::uint64_t>());
  // Each JSON name is paired with the member it fills, so both strings get the same checks.
  for (const auto& [name, field] : {std::pair<const char*, std::string*>{"key_id", &sig.key_id},
                                    std::pair<const char*, std::string*>{"signature", &sig.signature}}) {
    const auto it = j.find(name);
    if (it == j.end()) return err(std::string("missing field `") + name + "`");
    if (!it->is_string()) return err(std::string("invalid type for `") + name + "`, expected a string");
    *field = it->get<std::string>();
  }
  return sig;
}

const SigningKey* find_signing_key(std::string_view key_id, SigningKeyTable table) {
  for (const SigningKey& entry : table) {
    // The returned pointer refers into the table and is valid only as long as the table's storage.
    if (entry.id == key_id) return &entry;
  }
  return nullptr;
}

// Recovers x² from y with the curve equation and accepts the key when x² has a square root modulo
// p. The root itself is not kept, since only its existence matters.
bool ed25519_public_key_valid(const Ed25519PublicKey& key) {
  // y is the little-endian number without the top bit, which is the sign of x.
  std::uint8_t be[32];
  // Reversed because BN_bin2bn reads the most significant byte first. The sign bit then sits in
  // be[0] and must be cleared before y is read.
  for (std::size_t i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool x_negative = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), tmp = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !tmp) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be, 32, y.get());
  // Only the reduced form of y is accepted, so a point has no second encoding.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_set_word(tmp.get(), 121666);
  if (!BN_mod_inverse(d.get(), tmp.get(), p.get(), ctx.get())) return false;
  BN_set_word(tmp.get(), 121665);
  BN_mod_mul(d.get(), d.get(), tmp.get(), p.get(), ctx.get());
  // `d` holds 121665 / 121666 at this point; subtracting it from p gives the negative modulo p.
  BN_sub(d.get(), p.get(), d.get());
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  // u is the numerator y² - 1 and v the denominator d·y² + 1; multiplying by the inverse of v does
  // the division.
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  if (!BN_mod_inverse(tmp.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), tmp.get(), p.get(), ctx.get());
  // When x is 0 there is no negative counterpart, so a set sign bit is refused. y = 1 gives u = 0
  // and lands here.
  if (BN_is_zero(x2.get())) return !x_negative;
  Bn root(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()), BN_free);
  // For any other x the sign bit needs no check: if x is a root, p - x is the other one, and one
  // of them has the requested sign.
  if (!root) return false;
  // BN_mod_sqrt does not check that the answer is a root.
  BN_mod_sqr(tmp.get(), root.get(), p.get(), ctx.get());
  return BN_cmp(tmp.get(), x2.get()) == 0;
}

std::string relais_config_signed_message(std::string_view content) {
  std::string message(kRelaisConfigTag);
  // Appended as a character because a zero inside a C string literal would end it.
  message += '\0';
  message.append(content);
  return message;
}

Result<std::string, std::string> verify_detached_signature(std::string_view signature_bytes, std::string_view message,
                                                           SigningKeyTable table) {
  if (!utf8::is_valid(signature_bytes)) return err(std::string("signature illisible (pas du texte UTF-8)."));
  // Leading byte order marks are dropped from this view before parsing; `message` is not touched.
  std::string_view text = signature_bytes;
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto sig = deserialize_signature_maj(text);
  // The reader's English text is replaced by a French reason.
  if (!sig) return err(std::string("signature illisible (JSON attendu)."));
  if (sig->format != 1) return err("format de signature inconnu (" + to_decimal(sig->format) + ").");
  const SigningKey* key = find_signing_key(sig->key_id, table);
  if (key == nullptr) return err("signée par une clé inconnue (« " + sig->key_id + " »).");
  if (!ed25519_public_key_valid(key->key)) return err(std::string("clé publique invalide."));
  // Blanks around the Base64 text are tolerated here because the decoder itself refuses them.
  const auto decoded = base64_decode(utf8::trim(sig->signature));
  if (!decoded) return err(std::string("signature illisible (base64)."));
  if (decoded->size() != 64) return err(std::string("signature illisible (longueur)."));
  if (!ed25519_verify(key->key, as_bytes(message), *decoded)) {
    return err(std::string("signature invalide : fichier modifié ou non signé par l'éditeur."));
  }
  return std::string(key->id);
}

Result<std::string, std::string> verify_signature_maj(std::string_view content, std::string_view signature_bytes,
                                                      SigningKeyTable table) {
  return verify_detached_signature(signature_bytes, relais_config_signed_message(content), table);
}

}  // namespace nvs::crypto
