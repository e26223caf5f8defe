#pragma once
// The answer of a command to the page: a JSON text, raw bytes, or a rejection carrying one JSON
// string (the French display text of the application error, or the shell's own English text).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/result.h"

namespace nvs {

struct JsonAnswer {
  std::string text;  // UTF-8 JSON text of the value
};
struct RawAnswer {
  std::vector<std::uint8_t> bytes;  // passed to the page unchanged
};
struct Rejection {
  Json value;  // always a JSON string for this program
};
using Reply = std::variant<JsonAnswer, RawAnswer, Rejection>;

// Writes a value as JSON text. Non-finite numbers are written as null; invalid UTF-8 inside a
// string is replaced by U+FFFD. The error is the writer's message.
Result<std::string, std::string> write_json(const Json& value);

// The error half of every reply: the display text as a JSON string. Cannot fail.
Json serialize_app_error(const AppError& error);

// A rejection carrying `text` as a JSON string (the shell's own refusals use it too).
Reply reject_with_text(std::string text);

// A JSON value answered as its text; a writer failure becomes a rejection with its message.
Reply answer_json(const Json& value);

// {"content": <content>, "suggested_name": <name>} as JSON text, escaped in the content's own
// buffer (backwards, within its capacity) so that a large document is never held twice.
Reply answer_document(std::string content, std::string_view suggested_name);

// A value as JSON; an absent optional value is null.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
Json json_of(T&& value) {
  if constexpr (is_optional<std::remove_cvref_t<T>>::value) {
    return value ? json_of(*std::forward<T>(value)) : Json(nullptr);
  } else {
    return Json(std::forward<T>(value));
  }
}

// Result of nothing: null, or the error's text.
Reply map_unit_result(Result<void, AppError> result);

// Result carrying a value convertible to Json (a record with its to_json, a list, a number...).
template <class T>
Reply map_value_result(Result<T, AppError> result) {
  if (!result.ok()) return Rejection{serialize_app_error(result.error())};
  try {
    return answer_json(json_of(std::move(result).value()));
  } catch (const nlohmann::json::exception& e) {
    return reject_with_text(e.what());
  }
}

// Result whose value is a text, an optional text or a list: a text answers a JSON string, an
// absent text null, a list an array.
template <class T>
Reply map_command_result(Result<T, AppError> result) {
  return map_value_result(std::move(result));
}

// An optional text answered at once: a JSON string, null, or the error's text.
Reply respond_optional_text(Result<std::optional<std::string>, AppError> result);

// Raw bytes answered unchanged, or the error's text.
Reply map_binary_response_error(Result<std::vector<std::uint8_t>, AppError> result);

}  // namespace nvs
