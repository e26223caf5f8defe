/*
 * Cuts lines of delimited text into trimmed fields and reduces headings to a form that can be
 * compared. The two public splitters share split_trimmed and differ only in the separator, and the
 * heading path works on its own. Nothing is kept between calls.
 */
#include "network/text_fields.h"

#include "app/command_args.h"
#include "app/utf8.h"
#include "import/parsing.h"

namespace nvs::network {

namespace {

std::vector<std::string> split_trimmed(std::string_view line, char sep) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty fields are kept so that columns hold their positions: "a;;b" gives three fields, "a;"
  // gives two and an empty line gives one. Quotes have no special meaning here.
  for (;;) {
    const std::size_t at = line.find(sep, start);
    const std::string_view field = line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    out.emplace_back(utf8::trim(field));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::vector<std::string> split_semicolon_fields(std::string_view line) { return split_trimmed(line, ';'); }
std::vector<std::string> split_comma_fields(std::string_view line) { return split_trimmed(line, ','); }

std::string normalize_romma_header(std::string_view heading) {
  const std::string lower = import::lowercase_text(utf8::trim(heading));
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    const auto ch = utf8::decode_at(lower, i);
    const std::string_view bytes = std::string_view(lower).substr(i, ch.length);
    i += ch.length;
    // Lower-casing came first, so only small accented letters need folding below: "Température
    // (°C)" becomes "temperature(°c)".
    if (ch.valid && utf8::is_white_space(ch.code)) continue;
    if (ch.code == U'à' || ch.code == U'â') out += 'a';
    else if (ch.code == U'è' || ch.code == U'é' || ch.code == U'ê') out += 'e';
    else out += bytes;
  }
  return out;
}

}  // namespace nvs::network
