/*
 * Serves the embedded page from a table of Brotli streams. serve_asset turns a request path into a
 * table key, trying several spellings before the main page, then decompresses the entry, picks its
 * content type and, for HTML, adds the script digests to the policy. Nothing is cached: each
 * answer decompresses its entry again, and the table itself is only read.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include "core/helpers.h"

namespace nvs::shell {

namespace {

// Linear search by exact key; with duplicate keys the first entry wins. The pointer leads into the
// caller's table.
const AssetEntry* find_entry(const AssetTable& table, std::string_view key) {
  for (const auto& e : table.entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// Gives nothing for a damaged, cut or empty stream, so callers never see partial bytes.
std::optional<std::string> decompress(const AssetEntry& e) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(e.size);
  const uint8_t* next_in = e.data;
  std::size_t avail_in = e.size;
  uint8_t buf[65536];
  BrotliDecoderResult r;
  // Each round refills the same 64 KiB buffer and appends only what was written. The whole input
  // is given at the start, so a request for more input means a cut stream and ends the loop.
  do {
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Bytes left after a complete stream also count as corruption.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> asset_bytes(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = find_entry(table, key);
  if (!e) return std::nullopt;
  return decompress(*e);
}

std::vector<std::string_view> asset_keys(const AssetTable& table) {
  std::vector<std::string_view> keys;
  for (const auto& e : table.entries) keys.push_back(e.key);
  return keys;
}

std::vector<std::string_view> script_digests(const AssetTable& table) {
  std::vector<std::string_view> out;
  for (const auto& e : table.entries) {
    if (!e.digest.empty()) out.push_back(e.digest);
  }
  return out;
}

// With digests A and B, "default-src 'self';script-src 'self'" becomes "default-src 'self';
// script-src 'self' A B". Empty directives vanish, and a policy without script-src gains no
// digests.
std::string policy_with_digests(std::string_view policy, const std::vector<std::string_view>& digests) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view dir = policy.substr(pos, end - pos);
    while (!dir.empty() && dir.front() == ' ') dir.remove_prefix(1);
    if (!dir.empty()) {
      if (!out.empty()) out += "; ";
      out += dir;
      // The trailing space keeps longer names such as script-src-elem from matching.
      if (dir.substr(0, 11) == "script-src " || dir == "script-src") {
        for (auto d : digests) {
          out += ' ';
          out += d;
        }
      }
    }
    pos = end + 1;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. Skipping the two digits means decoding
        // happens once: "%2541" yields "%41".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string asset_content_type(std::string_view key, std::string_view bytes) {
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (bytes.substr(0, 4) == "wOF2") return "font/woff2";
  if (bytes.substr(0, 4) == "wOFF") return "font/woff";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  return "text/html";
}

Result<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                             std::string_view policy) {
  std::string_view raw = request_path;
  // The query is cut before decoding, so an encoded "%3F" stays part of the file name.
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty() || path == "/") path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  // For "/help" the order is "/help", "/help.html", "/help/index.html", then the main page.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    const AssetEntry* e = find_entry(table, key);
    if (!e) continue;
    auto bytes = decompress(*e);
    // A corrupt match fails here instead of falling through to the next candidate.
    if (!bytes) return err(std::string("asset ") + key + " is corrupt");
    ServedAsset a;
    a.key = key;
    a.content_type = asset_content_type(key, *bytes);
    if (a.content_type == "text/html") a.csp = policy_with_digests(policy, script_digests(table));
    a.bytes = std::move(*bytes);
    return a;
  }
  return err(std::string("asset not found: ") + path);
}

}  // namespace nvs::shell
