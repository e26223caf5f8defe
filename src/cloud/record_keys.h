#pragma once
// Record keys of the cloud ("project:<id>", "point:<id>", "series:<id>"), their kind labels and the
// check made before a key goes into a request path.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nvs::cloud {

// Kind and id, split at the first ':'; none when the key holds no ':'.
std::optional<std::pair<std::string_view, std::string_view>> split_record_key(std::string_view key);
// "Projet", "Station", "Série de mesures" or "Élément".
std::string_view record_kind_label(std::string_view key);
// Kind project, point or series, and an id of 1 to 64 letters, digits, '_' or '-'.
bool is_valid_record_key(std::string_view key);

std::string project_record_key(std::string_view id);
std::string point_record_key(std::string_view id);
std::string series_record_key(std::string_view id);

}  // namespace nvs::cloud
