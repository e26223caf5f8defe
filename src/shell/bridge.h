#pragma once
// The page's command channel, shared by the window and the loopback host: checks the caller, applies
// the access rules, answers the shell's own commands and hands program commands to the invoker.

#include <string>
#include <string_view>

#include "shell/context.h"
#include "shell/dialogs.h"
#include "shell/invoke.h"

namespace nvs::shell {

// The largest call body taken, by the loopback host (larger ones are refused with 413) and by the
// window's posted calls: above the largest argument the page sends, a 20 MiB workbook written as a
// JSON array of numbers (up to 4 bytes per byte) or a long logger export as text.
inline constexpr std::size_t kMaxRequestBody = 160u * 1024 * 1024;

// Who sent a call, as the host saw it.
struct Caller {
  std::string_view token;  // the token the call carried
  std::string_view window = "main";
  bool local_origin = true;  // the page's own origin
  bool top_frame = true;
};

class Bridge {
 public:
  // `ctx` and `dialogs` must outlive the bridge; `dialogs` may be null (dialog calls then fail).
  Bridge(const GeneratedContext& ctx, Invoker invoker, Dialogs* dialogs, std::string token);

  const std::string& token() const { return token_; }
  const GeneratedContext& context() const { return ctx_; }

  // One call; `reply` is answered exactly once, possibly later and from another thread.
  void handle(const Caller& caller, std::string_view name, std::string_view args_json, ReplyFn reply);
  // The same, handing the argument text on to a program command without copying it.
  void handle(const Caller& caller, std::string_view name, std::string&& args_json, ReplyFn reply);
  // The same with a file (a text or bytes) joined to the call (only program commands take one).
  void handle(const Caller& caller, std::string_view name, std::string&& args_json,
              std::optional<Joined>&& joined, ReplyFn reply);

 private:
  void shell_command(std::string_view name, const Json& args, ReplyFn reply);

  const GeneratedContext& ctx_;
  Invoker invoker_;
  Dialogs* dialogs_;
  std::string token_;
};

// 128 random bits as 32 hexadecimal digits.
std::string random_token();

// Compares without an early exit.
bool same_token(std::string_view a, std::string_view b);

// How the window carries an answer back to its script: "j" + JSON text, "b" + Base64 bytes, "e" + error text.
std::string reply_envelope(const InvokeReply& reply);

std::string base64_encode(std::string_view bytes);

enum class Transport { Window, Http };

// The start-up scripts injected before the page's own: the global object `__NVS__` and the plug-in scripts.
// `panel_base` is where extension panels are served (the HTTP host's panel folder; the window's scheme
// when empty).
std::string bridge_script(Transport transport, std::string_view token, std::string_view panel_base = {});

}  // namespace nvs::shell
