/*
 * Carries one page call from the host to its answer. The shorter handle overloads lead to the last
 * one, which checks frame and token, then sends "plugin:" names through the access rules to
 * shell_command and the others to the invoker. Answers travel through the reply function, which
 * dialogs and the invoker may keep for later. The helpers below make and compare the token and
 * encode answers for the window's text-only channel.
 */
#include "shell/bridge.h"

#include <memory>
#include <random>

#include "core/json_events.h"
#include "shell/acl.h"

namespace nvs::shell {

Bridge::Bridge(const GeneratedContext& ctx, Invoker invoker, Dialogs* dialogs, std::string token)
    : ctx_(ctx), invoker_(std::move(invoker)), dialogs_(dialogs), token_(std::move(token)) {}

void Bridge::handle(const Caller& caller, std::string_view name, std::string_view args_json, ReplyFn reply) {
  // The explicit std::string selects the rvalue overload; passing the view on would call this same
  // function again without end.
  handle(caller, name, std::string(args_json), std::move(reply));
}

void Bridge::handle(const Caller& caller, std::string_view name, std::string&& args_json, ReplyFn reply) {
  handle(caller, name, std::move(args_json), std::nullopt, std::move(reply));
}

void Bridge::handle(const Caller& caller, std::string_view name, std::string&& args_json,
                    std::optional<Joined>&& joined, ReplyFn reply) {
  // Wrapped before the first check, so refusals and late answers go through the same single-answer
  // guard.
  reply = once(std::move(reply));
  // Comes before the arguments are parsed, so a call with a wrong token costs no JSON reading,
  // whatever its size.
  if (!caller.top_frame || !same_token(caller.token, token_)) {
    reply(InvokeReply::error(acl_refusal(name)));
    return;
  }
  if (is_shell_command(name)) {
    if (!admitted(ctx_.access, name, caller.window, caller.local_origin)) {
      reply(InvokeReply::error(acl_refusal(name)));
      return;
    }
    if (joined) {
      reply(InvokeReply::error("invalid args `args` for command `" + std::string(name) + "`: no joined file expected"));
      return;
    }
    Json args;
    if (!args_json.empty()) {
      auto read = read_json_tree(args_json);
      if (!read) {
        reply(InvokeReply::error("invalid args `args` for command `" + std::string(name) + "`: " + read.error().text));
        return;
      }
      args = std::move(*read);
    }
    shell_command(name, args, std::move(reply));
    return;
  }
  // A bridge built without an invoker still answers the shell's commands.
  if (!invoker_) {
    reply(InvokeReply::error(not_found_text(name)));
    return;
  }
  // Program commands read their own arguments from the text.
  if (args_json.empty()) args_json = "null";
  // The name is copied because the view may end before a late answer; arguments and file are
  // moved, as they can be very large.
  invoker_(InvokeRequest{std::string(name), std::move(args_json), std::move(joined)}, std::move(reply));
}

void Bridge::shell_command(std::string_view name, const Json& args, ReplyFn reply) {
  if (name == "plugin:app|name") return reply(InvokeReply::json(ctx_.package.name));
  if (name == "plugin:app|version") return reply(InvokeReply::json(ctx_.package.version));
  if (name == "plugin:app|identifier") return reply(InvokeReply::json(ctx_.identifier));
  // The injected script keeps its listeners in the page, so there is nothing to register on this
  // side.
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten")
    return reply(InvokeReply::json(nullptr));
  if (name.substr(0, 14) == "plugin:dialog|") {
    if (!dialogs_) return reply(InvokeReply::error("no window to show the dialog"));
    if (name == "plugin:dialog|message") {
      dialogs_->message(message_box_from_json(args), [reply](bool ok) { reply(InvokeReply::json(ok)); });
      return;
    }
    if (name == "plugin:dialog|open") {
      OpenDialog d = open_dialog_from_json(args);
      // Read before `d` is moved into the call, because the answer's shape depends on it: a list
      // for multiple choice, a single string otherwise, null when cancelled.
      const bool multiple = d.multiple;
      dialogs_->open(std::move(d), [reply, multiple](std::optional<std::vector<std::string>> paths) {
        if (!paths || paths->empty()) return reply(InvokeReply::json(nullptr));
        if (multiple) return reply(InvokeReply::json(Json(*paths)));
        reply(InvokeReply::json(Json(paths->front())));
      });
      return;
    }
    if (name == "plugin:dialog|save") {
      dialogs_->save(save_dialog_from_json(args), [reply](std::optional<std::string> path) {
        reply(path ? InvokeReply::json(Json(*path)) : InvokeReply::json(nullptr));
      });
      return;
    }
  }
  reply(InvokeReply::error(not_found_text(name)));
}

std::string random_token() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 4; ++i) {
    // Each 32-bit draw gives eight digits, lowest four bits first: 0x1234ABCD is written
    // "dcba4321".
    std::uint32_t v = rd();
    for (int j = 0; j < 8; ++j) {
      t += kHex[v & 15u];
      v >>= 4;
    }
  }
  return t;
}

bool same_token(std::string_view a, std::string_view b) {
  // An empty expected token matches nothing, so a bridge without a token refuses each call.
  if (a.size() != b.size() || b.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(in[i])) << 16) |
                      (std::uint32_t(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    // One or two bytes remain, padded with zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string reply_envelope(const InvokeReply& reply) {
  switch (reply.kind) {
    case InvokeReply::Kind::Json:
      return "j" + reply.body;
    case InvokeReply::Kind::Bytes:
      return "b" + base64_encode(reply.body);
    case InvokeReply::Kind::Error:
      // Leaves the switch so that the final return also serves as the fallback for an unlisted
      // kind.
      break;
  }
  return "e" + reply.body;
}

}  // namespace nvs::shell
