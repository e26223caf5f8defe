#pragma once
// A command call that carries a file's text beside its arguments instead of inside them: the body is
// the command name as a JSON string, a line break, the arguments' JSON text, a line break, then the
// text's UTF-8 bytes as they are. In the arguments, the object {"$texte_joint":0} stands where the
// text goes. The text is never escaped, re-encoded or parsed as JSON on its way, and it is read off
// the window's thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace nvs::shell {

// The Content-Type of such a body.
inline constexpr std::string_view kJoinedTextType = "application/x-nvs-appel-texte";
// The key of the object that marks the text's place in the arguments.
inline constexpr std::string_view kJoinedTextKey = "$texte_joint";

// Reads such a body chunk by chunk: the name and the arguments into their own texts, the text into
// one string reserved at its announced size, so that no byte of it is copied twice.
class JoinedCallReader {
 public:
  // `announced` is the whole body's announced length (0 when unknown).
  explicit JoinedCallReader(std::size_t announced = 0) : announced_(announced) {}

  // False once the head is malformed (then `finish` tells why).
  bool feed(const char* data, std::size_t size);

  struct Call {
    std::string name;
    std::string args_json;
    std::string text;
  };
  // The call once the whole body was fed, or what is wrong with it (an English text, like the other
  // refusals of the shell).
  Result<Call, std::string> finish();

 private:
  std::size_t announced_;
  std::size_t newlines_ = 0;  // line breaks of the head seen so far
  std::string name_;
  std::string args_;
  std::string text_;
  std::string error_;
};

// Puts `text` where the arguments mark its place; refused (the reason in French) when they mark no
// place or more than one.
Result<void, std::string> place_joined_text(Json& args, std::string&& text);

}  // namespace nvs::shell
