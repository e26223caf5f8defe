#pragma once
// Reading the fields of one JSON object by name and kind, with the reader's messages
// ("missing field `k`", "invalid type: …, expected …", "unknown field `k`, expected one of …").

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace nvs::share {

class JsonFields {
 public:
  // Fails when `value` is not an object, or (when `refuse_unknown`) holds a key not in `known`.
  static Result<JsonFields, std::string> open(const Json& value, std::string_view record,
                                              std::initializer_list<std::string_view> known, bool refuse_unknown);

  // Required fields: absent is "missing field"; null is an invalid type.
  Result<std::string, std::string> text(std::string_view key) const;
  Result<std::uint64_t, std::string> u64(std::string_view key) const;
  Result<std::int64_t, std::string> i64(std::string_view key) const;
  Result<double, std::string> f64(std::string_view key) const;
  // Optional fields: absent or null give none.
  Result<std::optional<std::string>, std::string> opt_text(std::string_view key) const;
  Result<std::optional<std::int64_t>, std::string> opt_i64(std::string_view key) const;
  Result<std::optional<double>, std::string> opt_f64(std::string_view key) const;
  Result<std::optional<bool>, std::string> opt_bool(std::string_view key) const;
  // The value under `key`, or null when absent.
  const Json* find(std::string_view key) const;

 private:
  explicit JsonFields(const Json& value) : value_(&value) {}
  const Json* value_;
};

// Kind checks of single values, with the reader's type message.
Result<std::uint64_t, std::string> json_u64(const Json& v);
Result<std::int64_t, std::string> json_i64(const Json& v);
Result<double, std::string> json_f64(const Json& v);

}  // namespace nvs::share
