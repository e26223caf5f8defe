/*
 * Turns wind direction text into degrees by trying a fixed table of compass names first, then
 * falling back to a number folded onto one turn.
 */
#include "network/romma_api.h"

#include <array>
#include <cmath>
#include <utility>

#include "core/utf8.h"
#include "import/parsing.h"

namespace nvs::network {
namespace {

constexpr std::array<std::pair<std::string_view, double>, 16> kCompass{{
    {"N", 0},     {"NNE", 22.5},  {"NE", 45},  {"ENE", 67.5},  {"E", 90},   {"ESE", 112.5},
    {"SE", 135},  {"SSE", 157.5}, {"S", 180},  {"SSO", 202.5}, {"SO", 225}, {"OSO", 247.5},
    {"O", 270},   {"ONO", 292.5}, {"NO", 315}, {"NNO", 337.5},
}};

// Folds only `a`, so `b` must already be upper case, as the names in kCompass are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> parse_wind_direction_text(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  for (const auto& [name, degrees] : kCompass)
    if (equals_ignoring_ascii_case(trimmed, name)) return degrees;
  const auto value = import::parse_numeric_value(trimmed);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  // fmod keeps the sign of its input, so a negative remainder gets one turn added: 725 becomes 5
  // and -90 becomes 270.
  double r = std::fmod(*value, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

}  // namespace nvs::network
