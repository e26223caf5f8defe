#pragma once
// Version texts of the program: parsing and Semantic Versioning precedence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nvs::update {

struct AppVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // empty for an official version
};

// "1.2.3", "1.2.3-beta.1", build metadata ("+…") accepted and dropped; white space around is
// trimmed; a leading 'v' or any other fault gives nothing.
std::optional<AppVersion> parse_version(std::string_view text);

// <0, 0 or >0 as a is lower than, equal to or greater than b.
int compare_versions(const AppVersion& a, const AppVersion& b);

inline bool is_prerelease(const AppVersion& v) { return !v.pre_release.empty(); }

// The running version, parsed.
const AppVersion& current_version();

}  // namespace nvs::update
