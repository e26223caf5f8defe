#pragma once
// Which import tab suits a chosen or dropped file, from its name and the start of its text.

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

ImportFormatGuess detect_import_format(std::string_view file_name, std::string_view text, bool is_zip);

bool looks_like_infoclimat(std::string_view text);
bool looks_like_romma(std::string_view text);
bool looks_like_elitech_text(std::string_view text);

}  // namespace nvs::import
