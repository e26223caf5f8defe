#pragma once
// The seam between the shell and the program's command dispatcher.

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "shell/joined_text.h"

namespace nvs::shell {

struct InvokeRequest {
  std::string name;       // the command name as the page sent it, e.g. "list_points"
  std::string args_json;  // the named arguments as the page's JSON text ("null" when it gave none),
                          // handed on unparsed: a file's bytes never become one JSON value per byte here
  // A file sent beside the arguments (see joined_text.h): a text already checked to be UTF-8, or
  // bytes; it goes where the arguments mark its place.
  std::optional<Joined> joined;
};

// One answer to one call: a JSON text, raw bytes, or an error text.
struct InvokeReply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string body;  // JSON text, the bytes, or the error text

  static InvokeReply json_text(std::string text) { return {Kind::Json, std::move(text)}; }
  static InvokeReply json(const Json& value);
  static InvokeReply bytes(std::string raw) { return {Kind::Bytes, std::move(raw)}; }
  static InvokeReply error(std::string text) { return {Kind::Error, std::move(text)}; }
};

// Answers a call. May be called from any thread; only the first call counts.
using ReplyFn = std::function<void(InvokeReply)>;

// Hands one program command to the dispatcher. It must call `reply` exactly once, now or later, from any
// thread.
using Invoker = std::function<void(InvokeRequest, ReplyFn)>;

// Wraps `reply` so that it runs at most once, whatever the number of calls and threads.
ReplyFn once(ReplyFn reply);

}  // namespace nvs::shell
