#pragma once
// Folder app/, the top: start-up, setup, the application state, the command dispatcher and its handlers.
// The only folder that knows the command arguments and context; it may use every other folder.
// The command dispatcher: the exact-name table of the page's 119 commands, each with its handler
// and its run mode. Window commands run to their end on the caller's thread, in arrival order;
// ordered commands run one at a time in arrival order on the runtime's ordered lane; task commands
// run on the task runtime and may answer in any order.
//
// The window's thread never waits for the store's writer, which a long import holds for seconds:
// window commands read through readers, or try the writer without waiting. A command that has to
// wait for the writer (a write of the page's, or a read that must count the write in progress)
// runs on the ordered lane, which keeps the order the page sent its writes in.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/command_args.h"
#include "app/command_context.h"
#include "app/reply.h"
#include "shell/joined_text.h"

namespace nvs {

enum class RunMode {
  Window,    // on the calling (window) thread, answered before dispatch returns
  Ordered,   // a detached task of the ordered lane, behind the ordered commands called before it
  Task,      // a detached task of the worker pool
  TaskPool,  // a detached task whose work blocks: run on the blocking pool
};

struct CommandSpec {
  std::string_view name;
  RunMode mode;
  CommandHandler handler;
};

// The whole table, sorted by name.
std::span<const CommandSpec> command_table();
// Exact, byte-for-byte match over the whole name; null when none.
const CommandSpec* find_command(std::string_view name);

// "Command {} not found".
std::string command_not_found_text(std::string_view name);

// Receives the one answer of a call; may be called from any thread.
using ReplyCallback = std::function<void(Reply)>;

class Dispatcher {
 public:
  // `ctx.runtime` must outlive every task it runs.
  explicit Dispatcher(CommandContext ctx) : ctx_(std::move(ctx)) {}

  // Hands the call to its handler, which answers exactly once; false (and no answer) when the
  // name is not in the table.
  bool dispatch_command(std::string_view name, CommandArgs args, ReplyCallback reply) const;

  // The shell's entry: the arguments as JSON text. An unknown name is answered "Command {} not
  // found"; arguments that are not JSON are refused before any handler runs.
  void invoke(std::string_view name, std::string_view args_json_text, ReplyCallback reply) const;
  // The same, taking the text and freeing it once read: a large argument is not held twice while
  // the command runs.
  void invoke_taking(std::string_view name, std::string args_json_text, ReplyCallback reply) const;
  // The same with a file (its text or its bytes) joined to the call: it is moved where the arguments
  // mark its place.
  void invoke_taking(std::string_view name, std::string args_json_text, std::optional<shell::Joined> joined,
                     ReplyCallback reply) const;
  // A call that carried raw bytes instead of a JSON object.
  void invoke_raw_body(std::string_view name, ReplyCallback reply) const;

  const CommandContext& context() const { return ctx_; }

 private:
  CommandContext ctx_;
};

}  // namespace nvs
