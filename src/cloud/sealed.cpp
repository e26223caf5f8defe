/*
 * Encrypts payloads into records and opens them again. Sealing puts a flag byte before the raw or
 * gzip-compressed payload, encrypts both together as one box and prefixes the record magic;
 * opening undoes these steps in reverse. The flag lies inside the encryption, so it is
 * authenticated with the payload. The box functions hand the cipher work to the crypto module and
 * turn its failures into CloudError.
 */
#include "cloud/sealed.h"

#include <zlib.h>

#include "crypto/aes_gcm.h"
#include "crypto/bytes.h"

namespace nvs::cloud {

namespace {
constexpr std::size_t kInflateChunk = 32768;
const char* const kAuthFailed = "Authentification échouée : mot de passe incorrect ou données corrompues";
const char* const kTooShort = "Paquet chiffré trop court ou tronqué";
}  // namespace

Result<std::string, CloudError> seal_box(std::string_view key, std::string_view plaintext) {
  auto sealed = crypto::seal_box(crypto::as_bytes(key), crypto::as_bytes(plaintext));
  if (!sealed) return err(CloudError::internal("Échec chiffrement AES-GCM : " + sealed.error().detail));
  return crypto::to_string(*sealed);
}

Result<std::string, CloudError> open_box(std::string_view key, std::string_view box) {
  if (box.size() < kBoxOverhead) return err(CloudError::message(kTooShort));
  auto plain = crypto::open_box(crypto::as_bytes(key), crypto::as_bytes(box));
  // A wrong key and altered bytes both show up as a failed tag check, so one message covers both.
  if (!plain) return err(CloudError::message(kAuthFailed));
  std::string out = crypto::to_string(*plain);
  // The caller gets its own string, so the decrypted buffer can be wiped before returning.
  crypto::wipe(*plain);
  return out;
}

bool gzip_fastest(std::string_view data, std::string& out) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper with a bare header (no name, zero time).
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // deflateBound gives the worst-case size, which lets a single Z_FINISH call complete the stream;
  // any result but Z_STREAM_END counts as failure.
  out.assign(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  out.resize(produced);
  return true;
}

// Feeds the input in slices of at most 32768 bytes and appends each piece of output. It succeeds
// at the end of the gzip stream or once `cap` bytes are out, so a longer stream yields its first
// `cap` bytes. Input that runs out before either is an error.
Result<std::string, std::string> gunzip_capped(std::string_view stream, std::size_t cap) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return err(std::string("initialisation impossible"));
  std::string out;
  std::string chunk(kInflateChunk, '\0');
  std::size_t offset = 0;
  int rc = Z_OK;
  while (out.size() < cap) {
    if (zs.avail_in == 0) {
      if (offset >= stream.size()) break;
      const std::size_t n = std::min(kInflateChunk, stream.size() - offset);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + offset));
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    // Limits the last piece so the output never passes the cap: with a cap of 40000, a full
    // 32768-byte piece leaves room for 7232.
    const std::size_t room = std::min(chunk.size(), cap - out.size());
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk.data(), room - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string message = zs.msg ? zs.msg : "flux invalide";
      inflateEnd(&zs);
      return err(message);
    }
    // Z_BUF_ERROR only means that no progress was possible, so it ends the loop only when no input
    // is left.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset >= stream.size()) break;
  }
  const bool ended = rc == Z_STREAM_END || out.size() >= cap;
  inflateEnd(&zs);
  if (!ended) return err(std::string("fin de flux inattendue"));
  return out;
}

Result<std::string, CloudError> seal_record(std::string_view data_key, std::string_view payload) {
  std::string plain;
  std::string gz;
  // Compression is optional: a gzip failure or a result that is no shorter falls back to the raw
  // form. A 5000-byte payload that shrinks to 1200 gives 1201 bytes with its flag, a 1229-byte box
  // and a 1233-byte record.
  if (payload.size() > kCompressAbove && gzip_fastest(payload, gz) && gz.size() < payload.size()) {
    plain.reserve(gz.size() + 1);
    plain.push_back('\x01');
    plain += gz;
  } else {
    plain.reserve(payload.size() + 1);
    plain.push_back('\x00');
    plain += payload;
  }
  auto box = seal_box(data_key, plain);
  crypto::wipe(plain);
  if (!box) return err(std::move(box.error()));
  return std::string(kRecordMagic) + *box;
}

Result<std::string, CloudError> open_record(std::string_view data_key, std::string_view record) {
  if (record.size() < kBoxOverhead) return err(CloudError::message(kTooShort));
  std::string_view box = record;
  // 32 is the 4-byte magic plus the smallest box of 28. Input without the magic is opened as a
  // bare box.
  if (record.size() >= 32 && record.substr(0, 4) == kRecordMagic) box.remove_prefix(4);
  auto plain = open_box(data_key, box);
  if (!plain) return err(std::move(plain.error()));
  std::string& p = *plain;
  if (p.empty()) return std::string();
  if (p[0] == '\x00') return p.substr(1);
  if (p[0] == '\x01') {
    auto inflated = gunzip_capped(std::string_view(p).substr(1), kInflateCap);
    if (!inflated) return err(CloudError::message("Erreur décompression gzip : " + inflated.error()));
    return std::move(*inflated);
  }
  // A first byte other than 0 or 1 is not taken as a flag, and the plaintext is returned whole,
  // that byte included.
  return std::move(p);
}

}  // namespace nvs::cloud
