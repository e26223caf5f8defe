#pragma once
// The named arguments of one command call, read by type. A value that cannot be read is refused with
// a French sentence naming the field ("Port : nombre entier de 1 à 65 535 attendu."); the reader's
// own English detail goes to the standard error. Every reader answers either the value or that text.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_read.h"
#include "core/result.h"

namespace nvs {

using ArgResult = std::string;  // the complete refusal text

// The arguments of a command that carry a file as a JSON array of byte values: "bytes" names a
// top-level key, "payload.bytes" the member `bytes` of the record `payload`. `CommandArgs::parse`
// reads these arrays value by value into bytes instead of building one JSON value per byte.
std::span<const std::string_view> streamed_byte_arrays(std::string_view command);

// The French refusal for the argument `key` from the JSON reader's detail (which may name a field
// inside a record, as in "missing field `name`").
std::string french_argument_refusal(std::string_view key, std::string_view detail);

class CommandArgs {
 public:
  // Reads the JSON text of the arguments. A key given twice at the top level keeps its last value;
  // a key given twice inside a record marks that argument as refused ("duplicate field `k`").
  // Answers the refusal text when the text is not JSON.
  static Result<CommandArgs, std::string> parse(std::string_view command, std::string_view json_text);
  // From an already parsed value (no duplicate information).
  static CommandArgs from_json(std::string_view command, Json value);
  // A call that carried raw bytes instead of an object: every key is refused.
  static CommandArgs raw_body(std::string_view command);

  const std::string& command() const { return command_; }

  // Puts a file's text sent beside the arguments where they mark its place (moved, not copied);
  // the refusal text when they mark no place or several.
  Result<void, std::string> attach_text(std::string&& text);
  // The same for a file's bytes: they are read at their place as a byte array of the arguments is
  // (moved, not copied).
  Result<void, std::string> attach_bytes(std::vector<std::uint8_t>&& bytes);

  Result<std::string, ArgResult> text(std::string_view key) const;
  // The same without a copy: a view into the arguments, valid while they live (for file contents).
  Result<std::string_view, ArgResult> text_view(std::string_view key) const;
  Result<std::optional<std::string>, ArgResult> opt_text(std::string_view key) const;
  Result<bool, ArgResult> boolean(std::string_view key) const;
  Result<std::int64_t, ArgResult> integer(std::string_view key) const;
  Result<std::optional<std::int64_t>, ArgResult> opt_integer(std::string_view key) const;
  Result<std::uint8_t, ArgResult> u8(std::string_view key) const;
  Result<std::uint16_t, ArgResult> u16(std::string_view key) const;
  Result<std::uint32_t, ArgResult> u32(std::string_view key) const;
  Result<std::uint64_t, ArgResult> count(std::string_view key) const;
  Result<std::optional<std::uint64_t>, ArgResult> opt_count(std::string_view key) const;
  Result<double, ArgResult> number(std::string_view key) const;
  Result<std::vector<std::string>, ArgResult> texts(std::string_view key) const;
  Result<std::vector<std::int64_t>, ArgResult> integers(std::string_view key) const;
  // Numbers 0 to 255. Bytes streamed while parsing are moved out: a key is read once.
  Result<std::vector<std::uint8_t>, ArgResult> bytes(std::string_view key) const;
  // The same when given: absent or null gives none.
  Result<std::optional<std::vector<std::uint8_t>>, ArgResult> opt_bytes(std::string_view key) const;
  // The member `member` of the record `key` as bytes (moved out likewise); refusals name the record.
  Result<std::vector<std::uint8_t>, ArgResult> record_bytes(std::string_view key, std::string_view member) const;
  // "YYYY-MM-DD", answered as written.
  Result<std::string, ArgResult> date(std::string_view key) const;
  // Any JSON value, unchanged.
  Result<Json, ArgResult> json(std::string_view key) const;
  // The same, moved out of the arguments (later reads of `key` find null).
  Result<Json, ArgResult> take_json(std::string_view key) const;
  // A record: a JSON object named `record_name` in type errors, read further by its subsystem.
  Result<Json, ArgResult> record(std::string_view key, std::string_view record_name) const;
  // The same, moved out of the arguments instead of copied, so that a large payload is never held
  // twice; later reads of `key` find an empty value.
  Result<Json, ArgResult> take_record(std::string_view key, std::string_view record_name) const;
  // An optional record: absent or null gives none.
  Result<std::optional<Json>, ArgResult> opt_record(std::string_view key, std::string_view record_name) const;
  // An enumeration travelling as one of its text values.
  Result<std::string, ArgResult> enumeration(std::string_view key,
                                             const std::vector<std::string_view>& values) const;

  // The refusal text for `key` with a detail.
  std::string refusal(std::string_view key, std::string_view detail) const;

 private:
  // The value under `key`, or the missing-key / raw-body refusal.
  Result<const Json*, ArgResult> required(std::string_view key) const;
  Result<const Json*, ArgResult> record_checked(std::string_view key, std::string_view record_name) const;
  const Json* optional_value(std::string_view key, std::string* refusal_out) const;

  class Sax;  // builds the tree while reading, moving texts in

  std::string command_;
  mutable Json value_ = Json::object();  // mutable for take_record only
  bool raw_body_ = false;
  std::map<std::string, std::string, std::less<>> duplicates_;  // argument key -> first repeated field
  // Byte arrays read while parsing, by path; `error` is the complaint about the first bad value.
  struct StreamedBytes {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  mutable std::map<std::string, StreamedBytes, std::less<>> streamed_;  // mutable: bytes are moved out
  Result<std::vector<std::uint8_t>, ArgResult> streamed_or(std::string_view path, std::string_view refused_key,
                                                          const Json* tree_value) const;
};

}  // namespace nvs
