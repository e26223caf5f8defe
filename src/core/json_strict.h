#pragma once
// Strict JSON for the wire and for stored documents: a reader that refuses a key given twice and
// anything but white space after the value, in bounded memory, and a compact writer with fixed
// escapes and numbers.

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_events.h"
#include "core/result.h"

namespace nvs {

// Reads one JSON value (RFC 8259) with only white space around it, through read_json_events: a NUL
// byte or any other content after the value is refused, and so is a tree that would take more than
// `ceiling` bytes (TooLarge) or a key given twice in one object (Refused, "duplicate field `k`").
// Integers keep their kind: non-negative ones are unsigned, negative ones signed, anything with a
// fraction or exponent a float.
Result<Json, JsonReadFailure> read_json_strict(std::string_view text, std::size_t ceiling);
// The same with the failure's text alone, under json_answer_ceiling of the text unless the caller
// names a ceiling of its own.
Result<Json, std::string> parse_json_strict(std::string_view text);
Result<Json, std::string> parse_json_strict(std::string_view text, std::size_t ceiling);

// "unknown field `k`, expected one of `a`, `b`" ("expected `a`" for one name).
std::string unknown_field_text(std::string_view key, std::initializer_list<std::string_view> expected);

// Appends `text` as a JSON string literal: `"` and `\` escaped, \b \f \n \r \t, other controls
// below 0x20 as \u00xx (lower-case hex), every other character unchanged.
void write_json_string(std::string& out, std::string_view text);

// Shortest decimal that reads back to the same double, with ".0" when integral ("45.0"); large
// and tiny magnitudes in exponent form ("1e21", "1.5e-7"); "null" when not finite.
std::string format_json_f64(double value);
// The same for a 32-bit float (0.2f is "0.2").
std::string format_json_f32(float value);
// A double holding the shortest decimal of `value`, so that the writer prints a 32-bit float's text.
double json_f32(float value);

// Compact form (no white space), object keys in their stored order, strings and numbers as above.
std::string write_json_exact(const Json& value);
void write_json_exact(std::string& out, const Json& value);

}  // namespace nvs
