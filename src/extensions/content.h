#pragma once
// The content of extension panels on the "nvsext" scheme: the files of an extension's `ui` folder and
// the images its library wrote into its private data folder. A pure function of the request's path;
// the shell turns its answer into the web view's response.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extensions/registry.h"

namespace nvs::extensions {

// The policy every panel file is served with: its own scripts, styles and images only.
inline constexpr std::string_view kPanelPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:";

struct ContentResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// The content type for a file name, from its extension exactly as written ("text/html; charset=utf-8",
// "image/png", …, else "application/octet-stream").
std::string_view panel_content_type(std::string_view file_name);

// Answers "{id}/{path}" from the extension's `ui` folder and "{id}/_donnees/{path}" (png, jpg and jpeg
// only) from `extensions-donnees/{id}`: 200 with exactly Content-Type and Content-Security-Policy, or an
// empty 404 without headers for every refusal (no host yet, unknown identifier, a path that leaves the
// folder once resolved, not a regular file, unreadable). `uri_path` is the URI's path, without query.
ContentResponse serve_extension_content(ExtensionHost* host, std::string_view uri_path);

}  // namespace nvs::extensions
