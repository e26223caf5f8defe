/*
 * Scans raw JSON text for string ends and nesting depth without parsing it, and turns parsed
 * values into typed fields or complaint texts. In JsonRecordReader a reader looks its member up,
 * checks the stored type and passes a mismatch to fail, which keeps the first message and answers
 * false. The required text and count readers test presence, then hand over to their _or_default
 * form, so the type check is written once. A field is assigned after its checks have passed, so a
 * refused member leaves it as it was.
 */
#include "core/json_read.h"

#include <limits>

#include "core/helpers.h"

namespace nvs {

std::size_t json_string_end(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size();) {
    const std::size_t quote = text.find('"', at);
    if (quote == std::string_view::npos) return quote;
    // An odd run of backslashes escapes the quote, while an even run is only escaped backslashes:
    // \\" closes the string, \" does not. The count stops at `from`, so nothing before the body is
    // taken for an escape.
    std::size_t backslashes = 0;
    while (quote - backslashes > from && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    at = quote + 1;
  }
  return std::string_view::npos;
}

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Jumps to the closing quote, so brackets inside strings are not counted. Without a closing
      // quote nothing further can open, and true then speaks of the nesting alone, not of valid
      // syntax.
      i = json_string_end(text, i + 1);
      if (i == std::string_view::npos) return true;
    } else if (c == '[' || c == '{') {
      // Counted before the test: with a limit of 2, `[[` passes and `[[[` does not. A stray
      // closing bracket at depth 0 is ignored below, since the unsigned depth would wrap.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string json_nesting_complaint() {
  return "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels";
}


std::string quoted_excerpt(std::string_view text) {
  std::string out;
  push_first_chars(out, text, kQuotedChars);
  if (out.size() < text.size()) out += "…";
  return out;
}

std::string describe_json_value(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Cut before dumping, so a huge string is not escaped whole; the replace handler keeps dump
    // from throwing on invalid UTF-8.
    std::string cut;
    push_first_chars(cut, s, kQuotedChars);
    return "string " + Json(cut).dump(-1, ' ', false, Json::error_handler_t::replace) + (cut.size() < s.size() ? "…" : "");
  }
  if (v.is_array()) return "sequence";
  return "map";
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

Result<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max)
      return err("invalid value: integer `" + to_decimal(u) + "`, expected " + std::string(expected));
    return u;
  }
  // is_number_integer is also true for unsigned values, but those have returned above, so only
  // signed storage gets here.
  if (v.is_number_integer())
    return err("invalid value: integer `" + to_decimal(v.get<std::int64_t>()) + "`, expected " +
               std::string(expected));
  return err(invalid_type_text(v, expected));
}

Result<std::int64_t, std::string> read_signed(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared as unsigned before the cast: 9223372036854775807 passes, and one more is refused
    // instead of turning negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return err("invalid value: integer `" + to_decimal(u) + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return err(invalid_type_text(v, "i64"));
}

const Json* JsonRecordReader::find(const char* key) const {
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

bool JsonRecordReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool JsonRecordReader::missing(const char* key) { return fail(std::string("missing field `") + key + "`"); }

bool JsonRecordReader::text(const char* key, std::string& out) {
  return find(key) ? text_or_default(key, out) : missing(key);
}

bool JsonRecordReader::real(const char* key, double& out) {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_number()) return fail(invalid_type_text(*v, "f64"));
  // Integers are accepted too: 5 is read as 5.0, and one beyond 2^53 may be rounded.
  out = v->get<double>();
  return true;
}

bool JsonRecordReader::count(const char* key, std::uint64_t& out) {
  return find(key) ? count_or_default(key, out) : missing(key);
}

bool JsonRecordReader::text_or_default(const char* key, std::string& out) {
  const Json* v = find(key);
  if (!v) return true;
  if (!v->is_string()) return fail(invalid_type_text(*v, "a string"));
  out = v->get<std::string>();
  return true;
}

bool JsonRecordReader::take_text(const char* key, std::string& out) {
  return find(key) ? take_text_or_default(key, out) : missing(key);
}

bool JsonRecordReader::take_text_or_default(const char* key, std::string& out) {
  // A reader built on a const object has nothing it may move from, so it copies.
  if (!owned_) return text_or_default(key, out);
  const auto it = owned_->find(key);
  if (it == owned_->end()) return true;
  if (!it->is_string()) return fail(invalid_type_text(*it, "a string"));
  out = std::move(it->get_ref<std::string&>());
  // A moved-from string has unspecified content. Clearing it makes a second take yield empty text.
  it->get_ref<std::string&>().clear();
  return true;
}

bool JsonRecordReader::boolean_or_default(const char* key, bool& out) {
  const Json* v = find(key);
  if (!v) return true;
  if (!v->is_boolean()) return fail(invalid_type_text(*v, "a boolean"));
  out = v->get<bool>();
  return true;
}

bool JsonRecordReader::int64_or_default(const char* key, std::int64_t& out) {
  const Json* v = find(key);
  if (!v) return true;
  auto n = read_signed(*v);
  if (!n) return fail(std::move(n.error()));
  out = *n;
  return true;
}

bool JsonRecordReader::count_or_default(const char* key, std::uint64_t& out) {
  const Json* v = find(key);
  if (!v) return true;
  auto n = read_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "usize");
  if (!n) return fail(std::move(n.error()));
  out = *n;
  return true;
}

bool JsonRecordReader::opt_text(const char* key, std::optional<std::string>& out) {
  const Json* v = find(key);
  // Null counts as absent. The field is not reset, so it ends up empty only if it came in empty.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return fail(invalid_type_text(*v, "a string"));
  out = v->get<std::string>();
  return true;
}

bool JsonRecordReader::opt_real(const char* key, std::optional<double>& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return fail(invalid_type_text(*v, "f64"));
  out = v->get<double>();
  return true;
}

bool JsonRecordReader::opt_bool(const char* key, std::optional<bool>& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return fail(invalid_type_text(*v, "a boolean"));
  out = v->get<bool>();
  return true;
}

bool JsonRecordReader::opt_count(const char* key, std::optional<std::uint64_t>& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return true;
  // The local keeps the field untouched when the count is refused. Absence was handled above, so
  // this 0 is never stored as a default.
  std::uint64_t n = 0;
  if (!count_or_default(key, n)) return false;
  out = n;
  return true;
}

}  // namespace nvs
