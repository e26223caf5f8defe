#pragma once
// The page's files embedded in the executable: a constant table of Brotli streams keyed by "/path".

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace nvs::shell {

struct AssetEntry {
  std::string_view key;       // "/index.html", "/vendor/leaflet/leaflet.js"
  const unsigned char* data;  // one complete Brotli stream of the file
  std::size_t size;
  std::string_view digest;  // "'sha256-…'" for a script file, empty otherwise
};

struct AssetTable {
  std::span<const AssetEntry> entries;
};

// The page of the application (the ui/ folder at build time; empty when there was none).
const AssetTable& ui_assets();

// Decompressed bytes of the entry whose key equals `key` exactly, or nothing.
std::optional<std::string> asset_bytes(const AssetTable& table, std::string_view key);

// Keys of all entries.
std::vector<std::string_view> asset_keys(const AssetTable& table);

// Script digests that go with an HTML file: those of every script of the table.
std::vector<std::string_view> script_digests(const AssetTable& table);

// The policy with the digests appended to the sources of `script-src`.
std::string policy_with_digests(std::string_view policy, const std::vector<std::string_view>& digests);

struct ServedAsset {
  std::string key;  // the entry that answered
  std::string bytes;
  std::string content_type;
  std::optional<std::string> csp;  // set for HTML answers only
};

// Answers a request path of the page's origin: the file, else the page itself; fails only when the
// table has no "/index.html" (or its stream is corrupt).
Result<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view request_path,
                                             std::string_view policy);

// Content type from the bytes (PNG, WOFF, WOFF2), else from the key's extension; anything else is HTML.
std::string asset_content_type(std::string_view key, std::string_view bytes);

// Percent-decoding of a URL path; malformed escapes stay as they are.
std::string percent_decode(std::string_view s);

}  // namespace nvs::shell
