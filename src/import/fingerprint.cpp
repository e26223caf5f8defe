/*
 * Reduces a batch of rows to a SHA-256 digest of a fixed text form, so that equal rows in equal
 * order give an equal string. The header goes in first, then the rows, then the digest is closed,
 * which means the row count and time range must be known before the first row is added. Text
 * gathers in a buffer and reaches OpenSSL in larger pieces. Changing a single character of the
 * written form changes the resulting fingerprints.
 */
#include "import/fingerprint.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "import/jumps.h"

namespace nvs::import {

// Owns the digest context. The first `used` bytes of buf are accepted but not yet digested.
struct ContentFingerprint::State {
  EVP_MD_CTX* ctx = nullptr;
  char buf[8192];
  std::size_t used = 0;
  ~State() { EVP_MD_CTX_free(ctx); }
};

ContentFingerprint::ContentFingerprint() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
// Defined here because unique_ptr can destroy a State only where the type is complete. The same
// holds for the moves below, after which the source has no state and must not be fed.
ContentFingerprint::~ContentFingerprint() = default;
ContentFingerprint::ContentFingerprint(ContentFingerprint&&) noexcept = default;
ContentFingerprint& ContentFingerprint::operator=(ContentFingerprint&&) noexcept = default;

void ContentFingerprint::flush() {
  if (state_->used > 0) EVP_DigestUpdate(state_->ctx, state_->buf, state_->used);
  state_->used = 0;
}

void ContentFingerprint::feed(const char* data, std::size_t size) {
  // Pending bytes are digested first so that the text keeps its order: with 8000 bytes held, a
  // piece of 300 would pass 8192, so the 8000 go ahead of it. A piece larger than the whole buffer
  // then skips the copy.
  if (state_->used + size > sizeof state_->buf) flush();
  if (size > sizeof state_->buf) {
    EVP_DigestUpdate(state_->ctx, data, size);
    return;
  }
  std::memcpy(state_->buf + state_->used, data, size);
  state_->used += size;
}

char* write_fingerprint_number(char* out, double value) {
  auto put = [&](const char* s) {
    const std::size_t n = std::strlen(s);
    std::memcpy(out, s, n);
    return out + n;
  };
  if (std::isnan(value)) return put("NaN");
  if (std::isinf(value)) return put(value < 0 ? "-inf" : "inf");
  // Most readings have one decimal at most: when the value is the double nearest to k / 10, its
  // shortest form is k / 10 written out, which is cheaper to write by hand. Zero keeps its sign
  // through the general path.
  if (value != 0 && std::fabs(value) < 1e6) {
    const long long tenths = std::llround(value * 10);
    // 21.37 rounds to 214 tenths, and 21.4 is a different double, so it falls through to the
    // general path.
    if (static_cast<double>(tenths) / 10 == value) {
      const long long whole = tenths / 10;
      const long long digit = tenths % 10;
      // The sign is written apart because the whole part can lose it: -0.4 gives tenths -4, whole
      // 0 and digit -4, written "-0.4".
      if (tenths < 0) *out++ = '-';
      out = std::to_chars(out, out + 24, whole < 0 ? -whole : whole).ptr;
      if (digit != 0) {
        *out++ = '.';
        *out++ = static_cast<char>('0' + (digit < 0 ? -digit : digit));
      }
      return out;
    }
  }
  return std::to_chars(out, out + 400, value, std::chars_format::fixed).ptr;
}

void ContentFingerprint::add_row(std::int64_t raw_seconds, double temperature_celsius,
                                 std::optional<double> humidity_percent) {
  // Room for a time of up to 24 characters, two numbers of up to 400 each and three separators.
  char line[1024];
  char* p = std::to_chars(line, line + 24, raw_seconds).ptr;
  *p++ = ';';
  p = write_fingerprint_number(p, temperature_celsius);
  *p++ = ';';
  // A missing humidity leaves its field empty, so "60;21.5;" stays distinct from "60;21.5;0".
  if (humidity_percent) p = write_fingerprint_number(p, *humidity_percent);
  *p++ = '\n';
  feed(line, static_cast<std::size_t>(p - line));
}

std::string ContentFingerprint::finish() {
  flush();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

ContentFingerprint start_content_fingerprint(std::uint64_t row_count, std::optional<NaiveDateTime> earliest,
                                             std::optional<NaiveDateTime> latest) {
  ContentFingerprint fp;
  std::string head = "nvs-fp-1\ncount=";
  char num[24];
  head.append(num, std::to_chars(num, num + sizeof num, row_count).ptr);
  head += "\nfirst=";
  head.append(num, std::to_chars(num, num + sizeof num, earliest ? raw_whole_seconds(*earliest) : 0).ptr);
  head += "\nlast=";
  head.append(num, std::to_chars(num, num + sizeof num, latest ? raw_whole_seconds(*latest) : 0).ptr);
  head += "\n--\n";
  fp.feed(head.data(), head.size());
  return fp;
}

void add_content_fingerprint_row(ContentFingerprint& fp, std::int64_t raw_seconds, double temperature_celsius,
                                 std::optional<double> humidity_percent) {
  fp.add_row(raw_seconds, temperature_celsius, humidity_percent);
}

std::string finish_content_fingerprint(ContentFingerprint& fp) { return fp.finish(); }

// Walks the rows twice, since the header needs the range before any row is fed. The rows need not
// be sorted, but the same rows in another order give another fingerprint.
std::string fingerprint_rows(const std::vector<ParsedMeasurement>& rows) {
  const import::RawTimestampRange range = import::raw_timestamp_range(rows);
  ContentFingerprint fp = start_content_fingerprint(rows.size(), range.earliest, range.latest);
  for (const auto& r : rows)
    fp.add_row(raw_whole_seconds(r.raw_timestamp), r.temperature_celsius, r.humidity_percent);
  return fp.finish();
}

}  // namespace nvs::import
