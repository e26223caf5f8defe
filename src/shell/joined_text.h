#pragma once
// A command call that carries a file beside its arguments instead of inside them: the body is the
// command name as a JSON string, a line break, the arguments' JSON text, a line break, then the file's
// bytes as they are. The file is a text (its UTF-8 bytes, checked) or bytes (a workbook's, taken as
// they come); in the arguments, the object {"$texte_joint":0} or {"$octets_joints":0} stands where it
// goes. The file is never escaped, re-encoded or parsed as JSON on its way, and it is read off the
// window's thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace nvs::shell {

// The Content-Types of such bodies.
inline constexpr std::string_view kJoinedTextType = "application/x-nvs-appel-texte";
inline constexpr std::string_view kJoinedBytesType = "application/x-nvs-appel-octets";
// The keys of the objects that mark the file's place in the arguments.
inline constexpr std::string_view kJoinedTextKey = "$texte_joint";
inline constexpr std::string_view kJoinedBytesKey = "$octets_joints";

enum class JoinedKind { Text, Bytes };

// What a call carries beside its arguments: a text, or bytes.
using JoinedBytes = std::vector<std::uint8_t>;
using Joined = std::variant<std::string, JoinedBytes>;

// The kind of file a body of this Content-Type carries; none for any other type.
std::optional<JoinedKind> joined_kind(std::string_view content_type);

// Reads such a body chunk by chunk: the name and the arguments into their own texts, the file into
// one buffer reserved at its announced size, so that no byte of it is copied twice.
class JoinedCallReader {
 public:
  // `announced` is the whole body's announced length (0 when unknown).
  explicit JoinedCallReader(std::size_t announced = 0, JoinedKind kind = JoinedKind::Text);

  // False once the head is malformed (then `finish` tells why).
  bool feed(const char* data, std::size_t size);

  struct Call {
    std::string name;
    std::string args_json;
    Joined joined;
  };
  // The call once the whole body was fed, or what is wrong with it (an English text, like the other
  // refusals of the shell).
  Result<Call, std::string> finish();

 private:
  std::size_t announced_;
  std::size_t newlines_ = 0;  // line breaks of the head seen so far
  std::string name_;
  std::string args_;
  Joined joined_;
  std::string error_;
};

// Puts `text` where the arguments mark its place; refused (the reason in French) when they mark no
// place or more than one.
Result<void, std::string> place_joined_text(Json& args, std::string&& text);

// The place the arguments mark for joined bytes, as the path of object members that leads to it
// ("bytes", "payload.bytes"); an empty array is left there, as a byte array read out of the arguments
// leaves. Refused (the reason in French) when they mark no place, several, or one inside a list.
Result<std::string, std::string> take_joined_bytes_place(Json& args);

// Puts a joined file inside the arguments at its place, as if the page had sent it there: a text as
// a string, bytes as the array of numbers 0..255 (for the shell's stand-in commands).
Result<void, std::string> place_joined(Json& args, Joined&& joined);

}  // namespace nvs::shell
