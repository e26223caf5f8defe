#pragma once
// Which import tab suits a chosen or dropped file, from its name and the start of its text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace nvs::import {

struct ImportFormatGuess {
  std::string onglet;   // "ai", "auto", "infoclimat", "romma" or "manual"
  std::string libelle;  // what was recognised, in French
  bool reconnu = false;
  friend bool operator==(const ImportFormatGuess&, const ImportFormatGuess&) = default;
};
void to_json(Json& j, const ImportFormatGuess& guess);

inline constexpr std::size_t kNetworkTestLines = 50;
inline constexpr std::size_t kElitechTestLines = 200;
inline constexpr std::size_t kElitechMarkerLines = 40;

// `bytes`: the file's bytes when the page sends them (a file that is not text); an OLE container
// among them (a binary or password-protected workbook) goes to the workbook tab, whose reading
// tells why it cannot be read.
ImportFormatGuess detect_import_format(std::string_view file_name, std::string_view text, bool is_zip,
                                       std::span<const std::uint8_t> bytes = {});

bool looks_like_infoclimat(std::string_view text);
bool looks_like_romma(std::string_view text);
bool looks_like_elitech_text(std::string_view text);

}  // namespace nvs::import
