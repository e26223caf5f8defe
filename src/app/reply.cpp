/*
 * Builds the replies of commands from values, results and errors. Ordinary values go through
 * write_json, and a writer failure becomes a rejection instead of an exception. Documents in valid
 * UTF-8 take a path of their own, which measures the escaped text, enlarges the content's buffer
 * once and fills it from the end; its escapes have to match those of the general writer.
 */
#include "app/reply.h"

#include <algorithm>

#include "core/utf8.h"

namespace nvs {

Result<std::string, std::string> write_json(const Json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return err(std::string(e.what()));
  }
}

Json serialize_app_error(const AppError& error) { return Json(error.display()); }

Reply reject_with_text(std::string text) { return Rejection{Json(std::move(text))}; }

Reply answer_json(const Json& value) {
  auto text = write_json(value);
  if (!text.ok()) return reject_with_text(std::move(text).error());
  return JsonAnswer{std::move(text).value()};
}

namespace {

// Bytes of `c` once escaped as nlohmann's writer does (control characters, quote, backslash).
std::size_t escaped_size(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

// Writes the escape of `c` ending just before `end`; answers its start.
char* put_escaped_backwards(char* end, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* two = nullptr;
  switch (c) {
    case '"': two = "\\\""; break;
    case '\\': two = "\\\\"; break;
    case '\b': two = "\\b"; break;
    case '\f': two = "\\f"; break;
    case '\n': two = "\\n"; break;
    case '\r': two = "\\r"; break;
    case '\t': two = "\\t"; break;
    default: break;
  }
  if (two) {
    *--end = two[1];
    *--end = two[0];
  } else if (c < 0x20) {
    *--end = kHex[c & 0xF];
    *--end = kHex[c >> 4];
    *--end = '0';
    *--end = '0';
    *--end = 'u';
    *--end = '\\';
  } else {
    *--end = static_cast<char>(c);
  }
  return end;
}

}  // namespace

Reply answer_document(std::string content, std::string_view suggested_name) {
  // The in-place path copies bytes without repairing them, so invalid UTF-8 goes to the general
  // writer, which replaces it.
  if (!utf8::is_valid(content) || !utf8::is_valid(suggested_name)) {
    Json j = Json::object();
    j["content"] = std::move(content);
    j["suggested_name"] = std::string(suggested_name);
    return answer_json(j);
  }
  // The dump brings its own quotes, so the tail adds none around the name.
  std::string name_json = Json(std::string(suggested_name)).dump();
  constexpr std::string_view kHead = "{\"content\":\"";
  const std::string tail = "\",\"suggested_name\":" + name_json + "}";
  std::size_t body = 0;
  for (unsigned char c : content) body += escaped_size(c);
  const std::size_t n = content.size();
  content.resize(kHead.size() + body + tail.size());
  // Taken after the resize, which may move the buffer. The original bytes are still at its front.
  char* base = content.data();
  // For the content a"b the body is 4 bytes and the head 12: writing starts at offset 16, puts b
  // at 15, the escaped quote at 13 and 14, a at 12, and so stops right after the head.
  char* out = base + kHead.size() + body;
  std::copy(tail.begin(), tail.end(), out);
  // Backwards: every byte's escape ends at or after the byte itself, so nothing unread is overwritten.
  for (std::size_t i = n; i-- > 0;) out = put_escaped_backwards(out, static_cast<unsigned char>(base[i]));
  // Copied last, because it overwrites the first bytes of the original content, which must have
  // been read by then.
  std::copy(kHead.begin(), kHead.end(), base);
  return JsonAnswer{std::move(content)};
}

Reply map_unit_result(Result<void, AppError> result) {
  if (!result.ok()) return Rejection{serialize_app_error(result.error())};
  return JsonAnswer{"null"};
}

Reply respond_optional_text(Result<std::optional<std::string>, AppError> result) {
  return map_command_result(std::move(result));
}

Reply map_binary_response_error(Result<std::vector<std::uint8_t>, AppError> result) {
  if (!result.ok()) return Rejection{serialize_app_error(result.error())};
  return RawAnswer{std::move(result).value()};
}

}  // namespace nvs
