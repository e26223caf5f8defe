/*
 * Turns version texts into three numbers plus pre-release identifiers and orders two of them by
 * Semantic Versioning precedence. parse_version cuts the text into pieces and has small helpers
 * accept or refuse them, so one bad piece refuses the whole text. compare_versions works on the
 * parsed form alone.
 */
#include "update/version.h"

#include <charconv>

#include "core/identity.h"
#include "core/utf8.h"

namespace nvs::update {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> to_u64(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars reports a number above the 64-bit range as an error, so it gives nothing rather
  // than wrapping.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    // An empty piece is kept ("1..2" gives three), and parse_version then refuses it.
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<AppVersion> parse_version(std::string_view text) {
  text = utf8::trim(text);
  if (text.starts_with('v')) return std::nullopt;
  // The '+' part goes first: in "1.2.3+a-b" the '-' belongs to the metadata and must not start a
  // pre-release.
  text = text.substr(0, text.find('+'));
  const auto dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  AppVersion v;
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = to_u64(numbers[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  if (dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      if (!identifier_ok(id)) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
  }
  return v;
}

int compare_versions(const AppVersion& a, const AppVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With equal numbers, the version without pre-release identifiers is the higher one: 1.2.0 is
  // above 1.2.0-beta.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto na = to_u64(a.pre_release[i]);
    const auto nb = to_u64(b.pre_release[i]);
    // Numeric identifiers compare as numbers, so beta.2 is below beta.10; a numeric one ranks
    // below a textual one.
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;
    } else if (const int c = a.pre_release[i].compare(b.pre_release[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared identifiers are all equal, so the longer list is the higher: beta is below beta.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

const AppVersion& current_version() {
  // Parsed once, at the first call. The result is dereferenced without a test, so
  // identity::kVersion must be a text parse_version accepts.
  static const AppVersion v = *parse_version(identity::kVersion);
  return v;
}

}  // namespace nvs::update
