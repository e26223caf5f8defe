/*
 * Builds, splits and checks keys made of a kind, a colon and an id. The label and the validity
 * check both rely on the same split, while the three builders only join text and leave checking to
 * the caller.
 */
#include "cloud/record_keys.h"

namespace nvs::cloud {

std::optional<std::pair<std::string_view, std::string_view>> split_record_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Both views point into the caller's key and must not outlive it.
  return std::pair{key.substr(0, colon), key.substr(colon + 1)};
}

std::string_view record_kind_label(std::string_view key) {
  const auto parts = split_record_key(key);
  if (!parts) return "Élément";
  if (parts->first == "project") return "Projet";
  if (parts->first == "point") return "Station";
  if (parts->first == "series") return "Série de mesures";
  return "Élément";
}

bool is_valid_record_key(std::string_view key) {
  const auto parts = split_record_key(key);
  if (!parts) return false;
  const auto [kind, id] = *parts;
  if (kind != "project" && kind != "point" && kind != "series") return false;
  if (id.empty() || id.size() > 64) return false;
  // Explicit ASCII ranges keep '/', '%' and accented letters out. "point:a:b" splits into "point"
  // and "a:b", then fails here on the second colon.
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string project_record_key(std::string_view id) { return "project:" + std::string(id); }
std::string point_record_key(std::string_view id) { return "point:" + std::string(id); }
std::string series_record_key(std::string_view id) { return "series:" + std::string(id); }

}  // namespace nvs::cloud
