/*
 * Picks an import tab by trying evidence in a fixed order and returning at the first match: image
 * extension, OLE container, zip flag, blank text, then three text tests. The text tests share no
 * state and can be called alone. Two of them look for field names in the opening lines, with a
 * whole-text search when the text is JSON. The third reuses the delimiter guess, header search and
 * column resolution of the Elitech text reader, so a change there also changes what is recognised
 * here.
 */
#include "import/detect.h"

#include "core/helpers.h"
#include "core/text_fields.h"
#include "core/utf8.h"
#include "import/elitech_text.h"
#include "import/parsing.h"
#include "xlsx/ole.h"

namespace nvs::import {

namespace {

std::string_view skip_leading_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto ch = utf8::decode_at(text, i);
    // A malformed byte counts as content and ends the skip, so it stays in the text returned.
    if (!ch.valid || !utf8::is_white_space(ch.code)) break;
    i += ch.length;
  }
  return text.substr(i);
}

}  // namespace

void to_json(Json& j, const ImportFormatGuess& guess) {
  j = Json::object();
  j["onglet"] = guess.onglet;
  j["libelle"] = guess.libelle;
  j["reconnu"] = guess.reconnu;
}

bool looks_like_infoclimat(std::string_view text) {
  // Byte order marks and white space may alternate in front of the content. Each pass strips one
  // mark or one run of spaces, until neither shortens the text.
  for (;;) {
    if (text.starts_with("\xEF\xBB\xBF")) {
      text.remove_prefix(3);
      continue;
    }
    const std::string_view rest = skip_leading_space(text);
    if (rest.size() == text.size()) break;
    text = rest;
  }
  // For a JSON body this answer is final: the line test below is not tried.
  if (text.starts_with('{')) return text.find("\"dh_utc\"") != std::string_view::npos;
  std::size_t pos = 0;
  std::size_t looked = 0;
  std::vector<std::string_view> fields;
  std::string scratch;
  while (looked < kNetworkTestLines) {
    const auto line = next_text_line(text, pos);
    if (!line) break;
    // Lines starting with '#' do not use up the quota, so a long preamble cannot push the heading
    // out of reach.
    if (skip_leading_space(*line).starts_with('#')) continue;
    ++looked;
    split_field_views(*line, U';', fields, scratch, kMaxLineFields);
    for (const auto field : fields)
      if (field.size() == 6 && utf8::ascii_lowercase(field) == "dh_utc") return true;
  }
  return false;
}

bool looks_like_romma(std::string_view text) {
  std::size_t pos = 0;
  std::vector<std::string_view> fields;
  std::string scratch;
  for (std::size_t i = 0; i < kNetworkTestLines; ++i) {
    const auto line = next_text_line(text, pos);
    if (!line) break;
    // Reset for each line: both names must stand on the same line, in either order.
    bool timestamp = false, temp = false;
    split_field_views(*line, U',', fields, scratch, kMaxLineFields);
    for (const auto field : fields) {
      const std::string norm = text::normalize_short_romma_header(field, 9);  // "timestamp"
      timestamp = timestamp || norm == "timestamp";
      temp = temp || norm == "temp";
    }
    if (timestamp && temp) return true;
  }
  return false;
}

bool looks_like_elitech_text(std::string_view text) {
  const std::vector<std::string_view> lines = list_head(text, kElitechTestLines).lines;
  const char32_t delimiter = guess_delimiter(lines);
  const auto header = find_header_line(lines, delimiter);
  // The columns must resolve by name here; an export readable only by position is not claimed.
  if (!header || !resolve_columns(header->fields)) return false;
  for (std::size_t i = 0; i < lines.size() && i < kElitechMarkerLines; ++i) {
    const std::string lower = utf8::lowercase(trim_ws(lines[i]));
    if (lower.find("elitech") != std::string::npos || lower.starts_with("serial number:")) return true;
  }
  // Without a marker line, a heading with the unit glued to the name is enough: "Temperature(°C)"
  // matches, "Temperature (°C)" does not.
  for (const auto& field : header->fields) {
    const std::string lower = utf8::lowercase(trim_ws(field));
    if (lower.starts_with("temperature(") || lower.starts_with("humidity(")) return true;
  }
  return false;
}

ImportFormatGuess detect_import_format(std::string_view file_name, std::string_view text, bool is_zip,
                                       std::span<const std::uint8_t> bytes) {
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = utf8::ascii_lowercase(file_name.substr(dot + 1));
    if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp")
      return {"ai", "image (lecture par l'assistant IA)", true};
  }
  // Must precede the blank-text test, or a container sent with empty text would be reported as an
  // empty file.
  switch (xlsx::ole_content(bytes)) {
    case xlsx::OleContent::EncryptedPackage:
      return {"auto", "classeur protégé par mot de passe", true};
    case xlsx::OleContent::LegacyWorkbook:
      return {"auto", "classeur Excel 97–2003 (.xls binaire)", true};
    case xlsx::OleContent::Other:
      return {"auto", "document Office 97–2003 (conteneur OLE), pas un classeur xlsx", true};
    case xlsx::OleContent::NotOle:
      break;
  }
  // Only the workbook reader can tell an ElitechLog workbook, by its summary sheet.
  if (is_zip) return {"auto", "classeur xlsx", true};
  if (trim_ws(text).empty()) return {"manual", "fichier vide ou illisible", false};
  if (looks_like_infoclimat(text)) return {"infoclimat", "export Infoclimat", true};
  if (looks_like_romma(text)) return {"romma", "archive ROMMA", true};
  if (looks_like_elitech_text(text)) return {"auto", "export ElitechLog (texte)", true};
  return {"manual", "format non reconnu", false};
}

}  // namespace nvs::import
