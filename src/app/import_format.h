#pragma once
// The guess of the import tab for a chosen or dropped file, from its name and first text.

#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

namespace nvs {

struct ImportFormatGuess {
  std::string onglet;   // "ai", "auto", "infoclimat", "romma" or "manual"
  std::string libelle;  // what was recognised, in French
  bool reconnu = false;
};
Json to_json(const ImportFormatGuess& guess);

ImportFormatGuess detect_import_format(std::string_view file_name, bool is_zip, std::string_view text);

// Fields of one line cut at every ';' (or ','), trailing CR/LF removed, each trimmed.
std::vector<std::string> split_semicolon_fields(std::string_view line);
std::vector<std::string> split_comma_fields(std::string_view line);
// A ROMMA heading cell normalised: trimmed, lower-cased, white space removed, à/â -> a, è/é/ê -> e.
std::string normalize_romma_header(std::string_view cell);

}  // namespace nvs
