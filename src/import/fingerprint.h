#pragma once
// The "nvs-fp-1" content fingerprint: SHA-256 of a canonical text of the rows (count, earliest and
// latest raw times, then one line per row in batch order), streamed without holding the text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "import/parsed_measurement.h"
#include "core/time_format.h"

namespace nvs::import {

// A running digest of the canonical text.
class ContentFingerprint {
 public:
  ContentFingerprint();
  ~ContentFingerprint();
  ContentFingerprint(ContentFingerprint&&) noexcept;
  ContentFingerprint& operator=(ContentFingerprint&&) noexcept;

  void add_row(std::int64_t raw_seconds, double temperature_celsius, std::optional<double> humidity_percent);
  // 64 lower-case hexadecimal characters; the state is spent afterwards.
  std::string finish();

 private:
  friend ContentFingerprint start_content_fingerprint(std::uint64_t, std::optional<NaiveDateTime>,
                                                      std::optional<NaiveDateTime>);
  void feed(const char* data, std::size_t size);
  void flush();
  struct State;
  std::unique_ptr<State> state_;
};

// Absorbs the header; an absent time is written 0.
ContentFingerprint start_content_fingerprint(std::uint64_t row_count, std::optional<NaiveDateTime> earliest,
                                             std::optional<NaiveDateTime> latest);
void add_content_fingerprint_row(ContentFingerprint& fp, std::int64_t raw_seconds, double temperature_celsius,
                                 std::optional<double> humidity_percent);
std::string finish_content_fingerprint(ContentFingerprint& fp);

// Whole seconds of a raw time, the fraction dropped (already floored in the representation).
inline std::int64_t raw_whole_seconds(NaiveDateTime t) { return t.seconds; }

// The fingerprint of a batch of parsed rows.
std::string fingerprint_rows(const std::vector<ParsedMeasurement>& rows);

// A real in the fingerprint's form: shortest round-trip, positional, "NaN", "inf", "-inf".
// Writes into `out` (at least 400 bytes) and answers the end.
char* write_fingerprint_number(char* out, double value);

}  // namespace nvs::import
