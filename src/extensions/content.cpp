/*
 * Turns a panel request path into a response. The path is decoded, split at its first slash into
 * an identifier and a remainder, and resolved under the extension's ui folder or its image data
 * folder. The registry lock covers just the lookup, not the file work that follows. Each refusal
 * returns the same default-built response, whose status is 404.
 */
#include "extensions/content.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/helpers.h"
#include "core/utf8.h"

namespace nvs::extensions {

namespace fs = std::filesystem;

namespace {

// "%" and two hexadecimal digits become their byte; any other "%" stays.
std::string percent_decode(std::string_view text) {
  // One pass only, so decoded text is not decoded again: "%2541" gives "%41", not "A". A "%" with
  // fewer than two characters after it, as in "a%4", is copied as it stands.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string_view file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The canonical file under the canonical base, when it stays inside it and is a regular file.
std::optional<fs::path> resolve_inside(const fs::path& base_dir, std::string_view rest) {
  std::error_code ec;
  const fs::path base = fs::canonical(base_dir, ec);
  if (ec) return std::nullopt;
  // Both paths are canonical, so links and ".." are gone before they are compared. A remainder
  // starting with "/" replaces the base when joined, and the containment check then refuses it. A
  // missing file fails here.
  const fs::path file = fs::canonical(base / fs::path(std::string(rest)), ec);
  if (ec) return std::nullopt;
  if (!path_within(file, base) || !fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace

std::string_view panel_content_type(std::string_view file_name) {
  const std::string_view ext = file_extension(file_name);
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

ContentResponse serve_extension_content(ExtensionHost* host, std::string_view uri_path) {
  const ContentResponse not_found;
  if (!host) return not_found;
  while (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
  // Decoding comes before the split, so an encoded slash separates too: "abc%2Fa.js" gives the
  // identifier "abc" and the remainder "a.js".
  const std::string path = utf8::lossy(percent_decode(uri_path));
  const auto slash = path.find('/');
  if (slash == std::string::npos) return not_found;
  const std::string id = path.substr(0, slash);
  const std::string_view rest = std::string_view(path).substr(slash + 1);

  std::optional<fs::path> file;
  constexpr std::string_view kImages = "_donnees/";
  if (rest.substr(0, kImages.size()) == kImages) {
    if (!valid_folder_id(id)) return not_found;  // it would name a folder outside extensions-donnees
    {
      std::lock_guard lock(host->registry_mutex);
      if (!find_extension(*host, id)) return not_found;
    }
    file = resolve_inside(host->data_dir / std::string(kDataDirs) / id, rest.substr(kImages.size()));
    if (!file) return not_found;
    // The extension is taken from the resolved file, not the requested name: a link "a.png"
    // leading to "notes.txt" is refused.
    const std::string ext = utf8::lowercase(file_extension(file->filename().native()));
    if (ext != "png" && ext != "jpg" && ext != "jpeg") return not_found;
  } else {
    std::string dir;
    {
      std::lock_guard lock(host->registry_mutex);
      const RegistryEntry* entry = find_extension(*host, id);
      if (!entry) return not_found;
      // Copied under the lock, because the entry belongs to the registry and may change or vanish
      // once the lock is released.
      dir = entry->info.dir;
    }
    file = resolve_inside(fs::path(dir) / "ui", rest);
    if (!file) return not_found;
  }

  std::ifstream in(*file, std::ios::binary);
  if (!in) return not_found;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return not_found;
  ContentResponse ok;
  ok.status = 200;
  ok.headers = {{"Content-Type", std::string(panel_content_type(file->filename().native()))},
                {"Content-Security-Policy", std::string(kPanelPolicy)}};
  ok.body = std::move(body);
  return ok;
}

}  // namespace nvs::extensions
