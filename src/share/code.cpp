/*
 * Turns a typed share code into its six canonical characters and splits such a code for display.
 */
#include "share/code.h"

#include "core/utf8.h"

namespace nvs::share {

Result<std::string, ShareError> normalize_share_code(std::string_view typed) {
  const auto invalid = [] { return err(ShareError::of(ShareError::Kind::InvalidCode)); };
  std::string code;
  std::size_t pos = 0;
  while (pos < typed.size()) {
    const utf8::Char c = utf8::decode_at(typed, pos);
    pos += c.length;
    if (c.code == U' ' || c.code == U'-' || c.code == U'\u00A0') continue;
    char32_t v = c.code;
    if (v >= U'a' && v <= U'z') v = v - U'a' + U'A';
    // Runs after the upper-casing, so i, l and o are mapped too: "m7q-2wl" gives "M7Q2W1".
    if (v == U'I' || v == U'L') v = U'1';
    if (v == U'O') v = U'0';
    // The 0x7F test comes before the cast, which would cut U+0141 down to 'A'.
    if (v > 0x7F || kCodeAlphabet.find(static_cast<char>(v)) == std::string_view::npos) return invalid();
    code.push_back(static_cast<char>(v));
    if (code.size() > 6) return invalid();
  }
  if (code.size() != 6) return invalid();
  return code;
}

std::string display_share_code(std::string_view code) {
  if (code.size() != 6) return std::string(code);
  return std::string(code.substr(0, 3)) + "-" + std::string(code.substr(3));
}

}  // namespace nvs::share
