/*
 * Guesses the import tab of a file from its extension, then its zip flag, then its text; the first
 * match wins and the manual tab takes the rest. The line searches cut lines into trimmed fields
 * and compare them with known headings, after lower-casing or fuller normalisation. They give up
 * after a fixed number of lines, so a heading further down is not found.
 */
#include "app/import_format.h"

#include "app/helpers.h"
#include "app/utf8.h"

namespace nvs {

namespace {

constexpr std::size_t kTestLines = 50;

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::vector<std::string> split_fields(std::string_view line, char separator) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Empty fields are kept, so positions still match the columns: "a;;b" gives a, an empty field
  // and b, and an empty line gives one empty field. Quotes have no special meaning.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = line.find(separator, start);
    const std::string_view field = line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    out.emplace_back(utf8::trim(field));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For é (U+00E9), the top bits give 0xC3 and the low six bits 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower case of the Latin letters the headings use (ASCII and Latin-1).
char32_t lower_latin(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  // Capitals sit 32 below their small letters here, as À (0xC0) and à (0xE0). 0xD7 is the
  // multiplication sign, which has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

bool infoclimat_test(std::string_view text) {
  // Leading byte-order marks and white space.
  for (;;) {
    // Tested by its bytes because the mark is not Unicode white space. The loop lets marks and
    // white space come in any order.
    if (text.starts_with("\xEF\xBB\xBF")) {
      text.remove_prefix(3);
      continue;
    }
    if (text.empty()) break;
    const auto ch = utf8::decode_at(text, 0);
    if (!utf8::is_white_space(ch.code)) break;
    text.remove_prefix(ch.length);
  }
  // JSON is not parsed: the quoted key may be anywhere in the text, and a text starting with a
  // brace never reaches the line search.
  if (text.starts_with("{")) return text.find("\"dh_utc\"") != std::string_view::npos;
  std::size_t pos = 0;
  std::size_t looked = 0;
  while (looked < kTestLines) {
    const auto line = next_text_line(text, pos);
    if (!line) break;
    // Skipped before the count, so a long block of '#' lines does not use up the 50 lines; blank
    // lines do count.
    if (utf8::trim(*line).starts_with("#")) continue;
    ++looked;
    for (const auto& field : split_semicolon_fields(*line))
      if (ascii_lower(field) == "dh_utc") return true;
  }
  return false;
}

bool romma_test(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kTestLines; ++i) {
    const auto line = next_text_line(text, pos);
    if (!line) break;
    // Reset for each line: both headings must be on the same line, in any order.
    bool timestamp = false, temp = false;
    for (const auto& field : split_comma_fields(*line)) {
      const std::string norm = normalize_romma_header(field);
      timestamp = timestamp || norm == "timestamp";
      temp = temp || norm == "temp";
    }
    if (timestamp && temp) return true;
  }
  return false;
}

// The ElitechLog text export is recognised by its reader's header search, which lands with the
// Elitech text reader; until then such a file goes to the column-mapping tab.
bool elitech_text_test(std::string_view) { return false; }

}  // namespace

Json to_json(const ImportFormatGuess& guess) {
  Json j = Json::object();
  j["onglet"] = guess.onglet;
  j["libelle"] = guess.libelle;
  j["reconnu"] = guess.reconnu;
  return j;
}

std::vector<std::string> split_semicolon_fields(std::string_view line) { return split_fields(line, ';'); }
std::vector<std::string> split_comma_fields(std::string_view line) { return split_fields(line, ','); }

std::string normalize_romma_header(std::string_view cell) {
  const std::string_view trimmed = utf8::trim(cell);
  std::string out;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const auto ch = utf8::decode_at(trimmed, i);
    i += ch.length;
    // Invalid bytes are copied as they stand. The index has already moved past them, hence the
    // step back by the length.
    if (!ch.valid) {
      out += trimmed.substr(i - ch.length, ch.length);
      continue;
    }
    // Lower-casing comes before the accent folding, so É becomes é and then e. " Time Stamp " ends
    // as "timestamp".
    char32_t c = lower_latin(ch.code);
    if (utf8::is_white_space(c)) continue;
    if (c == 0xE0 || c == 0xE2) c = U'a';
    if (c == 0xE8 || c == 0xE9 || c == 0xEA) c = U'e';
    append_utf8(out, c);
  }
  return out;
}

ImportFormatGuess detect_import_format(std::string_view file_name, bool is_zip, std::string_view text) {
  const auto dot = file_name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : ascii_lower(file_name.substr(dot + 1));
  // The name alone settles an image, before the text is looked at; "photo.JPG" goes to the "ai"
  // tab.
  if (dot != std::string_view::npos && (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp"))
    return {"ai", "image (lecture par l'assistant IA)", true};
  // Tested before the empty-text case, so a zip that comes with no text is not reported as an
  // empty file.
  if (is_zip) return {"auto", "classeur ElitechLog (xlsx)", true};
  if (utf8::trim(text).empty()) return {"manual", "fichier vide ou illisible", false};
  if (infoclimat_test(text)) return {"infoclimat", "export Infoclimat", true};
  if (romma_test(text)) return {"romma", "archive ROMMA", true};
  if (elitech_text_test(text)) return {"auto", "export ElitechLog (texte)", true};
  return {"manual", "format non reconnu", false};
}

}  // namespace nvs
