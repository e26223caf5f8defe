#pragma once
// Reading typed values out of JSON, with the JSON reader's own complaint texts ("missing field `x`",
// "invalid type: string \"a\", expected f64", "invalid value: integer `-1`, expected usize").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace nvs {

// The deepest nesting of arrays and objects a JSON text may hold: deeper values are refused before
// they are parsed, so that nothing that copies, writes or frees a value recurses too deep.
inline constexpr std::size_t kMaxJsonNesting = 256;
// True when no array or object of the text (counted outside strings) lies deeper than `limit`.
bool json_nesting_within(std::string_view text, std::size_t limit = kMaxJsonNesting);
// The position of the double quote that closes the string literal whose body starts at `from` (a
// quote preceded by an even run of backslashes), or npos when the text ends first.
std::size_t json_string_end(std::string_view text, std::size_t from);
// The refusal's reason: "nesting deeper than 256 levels".
std::string json_nesting_complaint();

// How much of an outside text a complaint quotes: this many characters, then "…".
inline constexpr std::size_t kQuotedChars = 300;
// The first kQuotedChars characters of `text`, followed by "…" when it is longer.
std::string quoted_excerpt(std::string_view text);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"" (at most
// kQuotedChars characters of it), "sequence", "map".
std::string describe_json_value(const Json& value);
// "invalid type: {described value}, expected {expected}".
std::string invalid_type_text(const Json& value, std::string_view expected);

// An unsigned integer no larger than `max`; `expected` names the type in complaints ("usize", "u32").
Result<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max, std::string_view expected);
// A signed 64-bit integer ("i64").
Result<std::int64_t, std::string> read_signed(const Json& v);

// Reads the members of one JSON object into a record's fields. Each call answers false on a
// complaint, and the first complaint is kept.
class JsonRecordReader {
 public:
  explicit JsonRecordReader(const Json& object) : obj_(object) {}
  // The take_ readers of this one move texts out of the object instead of copying them.
  explicit JsonRecordReader(Json& object) : obj_(object), owned_(&object) {}

  // Required members.
  bool text(const char* key, std::string& out);
  bool real(const char* key, double& out);
  bool count(const char* key, std::uint64_t& out);
  // Members that keep the field's value when absent.
  bool text_or_default(const char* key, std::string& out);
  bool boolean_or_default(const char* key, bool& out);
  bool int64_or_default(const char* key, std::int64_t& out);
  bool count_or_default(const char* key, std::uint64_t& out);
  // Optional members: absent or null leave the field empty.
  bool opt_text(const char* key, std::optional<std::string>& out);
  bool opt_real(const char* key, std::optional<double>& out);
  bool opt_bool(const char* key, std::optional<bool>& out);
  bool opt_count(const char* key, std::optional<std::uint64_t>& out);
  // As text and text_or_default, moving the text out of a mutable object (a file's content is
  // never held twice); the member stays, empty.
  bool take_text(const char* key, std::string& out);
  bool take_text_or_default(const char* key, std::string& out);

  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }

 private:
  const Json* find(const char* key) const;
  bool fail(std::string message);
  bool missing(const char* key);

  const Json& obj_;
  Json* owned_ = nullptr;
  std::string error_;
};

}  // namespace nvs
