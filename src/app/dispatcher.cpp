/*
 * Turns a command name and its arguments into one handler call, on the thread that the command's
 * run mode picks. The invoke functions check the name, parse the arguments, then pass both to
 * dispatch_command, which looks the name up again and either runs the handler at once or hands it
 * to the runtime as a task. Refusals found before that point go through the same callback, on the
 * caller's thread.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "app/task_runtime.h"
#include "store/db.h"

namespace nvs {

namespace {

// Runs a handler; an exception escaping it still answers the call.
Reply run_handler(const CommandSpec& spec, const CommandContext& ctx, const CommandArgs& args) {
  try {
    return spec.handler(ctx, args);
  } catch (const std::exception& e) {
    return Rejection{serialize_app_error(AppError::other(
        "L'opération s'est interrompue de façon inattendue (" + std::string(e.what()) + "). Réessayez."))};
  }
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  const auto table = command_table();
  // The binary search relies on the table being sorted by name; an entry out of order could be
  // missed. It stops at the first name not less than the one sought, so with "a" and "c" in the
  // table a search for "b" lands on "c", and the equality test below turns that into null.
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const CommandSpec& spec, std::string_view n) { return spec.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool Dispatcher::dispatch_command(std::string_view name, CommandArgs args, ReplyCallback reply) const {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  if (spec->mode == RunMode::Window) {
    // Stays in scope through both the handler and the reply, so the whole window command runs
    // under it.
    const store::NoWriterWait on_window;
    reply(run_handler(*spec, ctx_, args));
    return true;
  }
  // Without a runtime each remaining mode runs inline: the answer comes before the return, and no
  // write is counted.
  if (!ctx_.runtime) {
    reply(run_handler(*spec, ctx_, args));
    return true;
  }
  // A write is counted from its dispatch until its answer is given.
  WritesInProgress::Hold hold;
  if (const auto kind = write_kind_of(spec->name); kind && ctx_.state) hold = ctx_.state->writes.start(*kind);
  // The task owns a copy of the context, so it does not depend on this Dispatcher staying alive;
  // spec still points into the command table, which must outlive it.
  auto task = [spec, ctx = ctx_, args = std::move(args), reply = std::move(reply), hold = std::move(hold)]() mutable {
    reply(run_handler(*spec, ctx, args));
    hold.reset();
  };
  switch (spec->mode) {
    case RunMode::Ordered:
      ctx_.runtime->spawn_ordered(std::move(task));
      break;
    case RunMode::Task:
      ctx_.runtime->spawn(std::move(task));
      break;
    default:
      ctx_.runtime->spawn_blocking(std::move(task));
  }
  return true;
}

void Dispatcher::invoke(std::string_view name, std::string_view args_json_text, ReplyCallback reply) const {
  // Checked before parsing, so an unknown name is reported as such even when its arguments are
  // malformed. It also means the result of dispatch_command below can be ignored.
  if (!find_command(name)) {
    reply(reject_with_text(command_not_found_text(name)));
    return;
  }
  auto args = CommandArgs::parse(name, args_json_text);
  if (!args) {
    reply(reject_with_text(std::move(args.error())));
    return;
  }
  dispatch_command(name, std::move(*args), std::move(reply));
}

void Dispatcher::invoke_taking(std::string_view name, std::string args_json_text, ReplyCallback reply) const {
  invoke_taking(name, std::move(args_json_text), std::nullopt, std::move(reply));
}

void Dispatcher::invoke_taking(std::string_view name, std::string args_json_text,
                               std::optional<shell::Joined> joined, ReplyCallback reply) const {
  if (!find_command(name)) {
    reply(reject_with_text(command_not_found_text(name)));
    return;
  }
  auto args = CommandArgs::parse(name, args_json_text);
  // Swapping with an empty string gives the buffer back at once, where clear() could keep its
  // capacity. The parsed arguments must therefore hold no view into this text.
  std::string().swap(args_json_text);
  if (!args) {
    reply(reject_with_text(std::move(args.error())));
    return;
  }
  if (joined) {
    auto placed = std::holds_alternative<std::string>(*joined)
                      ? args->attach_text(std::get<std::string>(std::move(*joined)))
                      : args->attach_bytes(std::get<shell::JoinedBytes>(std::move(*joined)));
    if (!placed) {
      reply(reject_with_text(std::move(placed.error())));
      return;
    }
  }
  dispatch_command(name, std::move(*args), std::move(reply));
}

void Dispatcher::invoke_raw_body(std::string_view name, ReplyCallback reply) const {
  // The callback is passed by copy because it is needed again here: a false return means that
  // nothing has been answered yet.
  if (!dispatch_command(name, CommandArgs::raw_body(name), reply))
    reply(reject_with_text(command_not_found_text(name)));
}

}  // namespace nvs
