/*
 * Reads one fuzz input as JSON, deserializes it as a manual entry and plans its rows, giving up
 * quietly at the first stage that refuses. A refused plan must explain itself; an accepted one
 * must have a bounded, non-empty set of rows in strict time order.
 */
#include <cmath>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "import/manual_entry.h"
#include "import_fuzz_entries.h"

namespace nvs::fuzz {

// The bytes as the JSON payload of a manual entry.
int manual_entry_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // With exceptions off, malformed JSON comes back as a discarded value, tested next.
  Json payload = Json::parse(text, nullptr, false);
  if (payload.is_discarded()) return 0;
  auto read = import::deserialize_manual_entry_payload(std::move(payload));
  if (!read) return 0;
  auto plan = import::plan_manual_entry(read->entry);
  if (!plan) {
    if (plan.error().text().empty()) __builtin_trap();
    return 0;
  }
  const auto& rows = plan->parsed.rows;
  if (rows.empty() || rows.size() > import::manual_entry::MAX_DAYS || plan->window_seconds <= 0) __builtin_trap();
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].raw_timestamp <= rows[i - 1].raw_timestamp) __builtin_trap();
  // The negated range also traps on NaN, which fails both comparisons; testing for below -90 or
  // above 60 would let it through.
  for (const auto& r : rows)
    if (!(r.temperature_celsius >= -90 && r.temperature_celsius <= 60)) __builtin_trap();
  return 0;
}

}  // namespace nvs::fuzz

#ifdef NVS_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nvs::fuzz::manual_entry_one_input(data, size);
}
#endif
