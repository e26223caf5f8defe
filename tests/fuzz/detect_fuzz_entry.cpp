/*
 * Splits one fuzz input into a zip flag, a file name and a text, asks the format detection for its
 * guess, and traps unless the guess names one of five known tabs and has a label. The date parser
 * then reads the same text; its result is dropped, so it is run for crashes alone.
 */
#include <string_view>

#include "import/detect.h"
#include "import_fuzz_entries.h"
#include "core/text_fields.h"

namespace nvs::fuzz {

// First byte: the zip flag; then the file name up to the first NUL; the rest is the text.
int detect_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool zip = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  // Without a NUL the name is empty and the whole rest is text.
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : rest.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? rest : rest.substr(nul + 1);
  const auto guess = import::detect_import_format(name, text, zip);
  static constexpr std::string_view kTabs[] = {"ai", "auto", "infoclimat", "romma", "manual"};
  bool known = false;
  for (auto t : kTabs) known = known || guess.onglet == t;
  if (!known || guess.libelle.empty()) __builtin_trap();
  (void)text::parse_naive_date(text);
  return 0;
}

}  // namespace nvs::fuzz

#ifdef NVS_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nvs::fuzz::detect_one_input(data, size);
}
#endif
