#include <string>
#include <string_view>

#include "core/json_events.h"
#include "core/json_strict.h"
#include "json_strict_fuzz_entry.h"

namespace nvs::fuzz {

// The event reader of outside texts reads what nlohmann's reader reads, to the same value, and
// refuses what it refuses; it alone refuses nesting past its limit and a NUL byte after the value
// (where nlohmann stops reading). The strict reading is the same tree, or the same failure, unless a
// key is given twice, which it alone refuses. A text that reads is written back to a text that reads
// to the same value and writes the same again; a copy of it is equal to it.
int json_strict_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json reference = Json::parse(text, nullptr, false);
  auto events = read_json_tree(text);
  if (events) {
    if (reference.is_discarded() || events->dump() != reference.dump()) __builtin_trap();
  } else if (events.error().kind != JsonReadFailure::Kind::TooDeep && !reference.is_discarded() &&
             text.find('\0') == std::string_view::npos) {
    __builtin_trap();
  }
  auto value = read_json_strict(text, json_tree_ceiling(text.size()));
  if (!value) {
    const JsonReadFailure& failure = value.error();
    if (failure.kind == JsonReadFailure::Kind::Refused) {
      if (!failure.text.starts_with("duplicate field `")) __builtin_trap();
    } else if (events || events.error().kind != failure.kind || events.error().text != failure.text) {
      __builtin_trap();
    }
    return 0;
  }
  if (!events || *events != *value) __builtin_trap();
  const std::string written = write_json_exact(*value);
  auto again = parse_json_strict(written);
  if (!again || *again != *value) __builtin_trap();
  if (write_json_exact(*again) != written) __builtin_trap();
  const Json copy = *value;
  if (copy != *value) __builtin_trap();
  return 0;
}

}  // namespace nvs::fuzz

#ifdef NVS_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nvs::fuzz::json_strict_one_input(data, size);
}
#endif
