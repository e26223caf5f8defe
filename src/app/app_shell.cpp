/*
 * Connects the command dispatcher to the two shells, the window and the loopback host. Each entry
 * point creates a DispatcherSlot and hands its callbacks to the shell; setup_into then fills the
 * slot, from a shell callback for the window and before serving for the host. The callbacks read
 * the slot at call time, so they can be handed out before a dispatcher exists. When the shell
 * returns, the threads that setup created are stopped before the exit code is passed on.
 */
#include "app/app_shell.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <variant>

#include "app/setup.h"
#include "app/task_runtime.h"
#include "extensions/content.h"
#include "shell/assets.h"
#include "shell/dropped.h"
#include "shell/events.h"
#include "shell/loopback_host.h"
#include "shell/window.h"

namespace nvs {

void ShellEventSink::emit(std::string_view name, const Json& payload) {
  (void)shell::emit_event(name, payload);  // no page attached: the event is dropped
}

shell::InvokeReply to_invoke_reply(Reply reply) {
  if (auto* json = std::get_if<JsonAnswer>(&reply)) return shell::InvokeReply::json_text(std::move(json->text));
  if (auto* raw = std::get_if<RawAnswer>(&reply))
    return shell::InvokeReply::bytes(std::string(raw->bytes.begin(), raw->bytes.end()));
  // Neither answer type matched, so this is a rejection. A string is sent bare, without JSON
  // quotes, while any other value is sent as its JSON text.
  const Json& value = std::get<Rejection>(reply).value;
  return shell::InvokeReply::error(value.is_string() ? value.get<std::string>() : value.dump());
}

namespace {

// A dispatcher filled in once setup has run; calls that arrive before are refused.
class DispatcherSlot {
 public:
  void set(std::unique_ptr<const Dispatcher> dispatcher, std::unique_ptr<platform::OwnedThreads> threads) {
    // Kept outside the lock because the callbacks never touch threads_; only the thread that runs
    // setup and stop_threads does.
    threads_ = std::move(threads);
    std::lock_guard lock(shared_->mutex);
    shared_->dispatcher = std::move(dispatcher);
  }
  // At the end of the run, on the thread that ran setup: its threads stop and are joined.
  void stop_threads() { threads_.reset(); }
  shell::Invoker invoker();
  // The panels' content from the extension host that setup handed over; an empty 404 before.
  std::function<extensions::ContentResponse(std::string_view)> extension_content();
  // The question to ask before closing while writes run; none before setup or when idle.
  std::function<std::optional<std::string>()> busy();

 private:
  // Held through a shared_ptr that each callback copies, so a callback stays valid independently
  // of the slot's own lifetime.
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<const Dispatcher> dispatcher;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<platform::OwnedThreads> threads_;
};

shell::Invoker DispatcherSlot::invoker() {
  return [shared = shared_](shell::InvokeRequest request, shell::ReplyFn reply) {
    std::shared_ptr<const Dispatcher> dispatcher;
    {
      // The lock covers only the pointer copy. The command runs outside it, so a slow one does not
      // hold up other calls, and the local copy keeps the dispatcher alive meanwhile.
      std::lock_guard lock(shared->mutex);
      dispatcher = shared->dispatcher;
    }
    if (!dispatcher) {
      reply(shell::InvokeReply::error("L'application démarre encore. Réessayez dans un instant."));
      return;
    }
    // The answer may come after this function has returned, so the reply function is moved into
    // the callback, which converts the answer when it arrives.
    dispatcher->invoke_taking(request.name, std::move(request.args_json), std::move(request.joined),
                       [reply = std::move(reply)](Reply answer) { reply(to_invoke_reply(std::move(answer))); });
  };
}

std::function<extensions::ContentResponse(std::string_view)> DispatcherSlot::extension_content() {
  return [shared = shared_](std::string_view path) {
    // This copy keeps the host alive while its content is served, after the lock is released. It
    // stays null before setup.
    std::shared_ptr<ExtensionHost> host;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->dispatcher) host = shared->dispatcher->context().host;
    }
    return extensions::serve_extension_content(host.get(), path);
  };
}

std::function<std::optional<std::string>()> DispatcherSlot::busy() {
  return [shared = shared_]() -> std::optional<std::string> {
    std::shared_ptr<const Dispatcher> dispatcher;
    {
      std::lock_guard lock(shared->mutex);
      dispatcher = shared->dispatcher;
    }
    if (!dispatcher || !dispatcher->context().state) return std::nullopt;
    return dispatcher->context().state->writes.closing_question();
  };
}

// Never destroyed: detached tasks may still run when the process ends.
TaskRuntime& runtime() {
  static TaskRuntime* rt = new TaskRuntime();
  return *rt;
}

Result<void, std::string> setup_into(DispatcherSlot& slot, const std::vector<std::string>& args,
                                     bool after_update, bool window) {
  SetupOptions options;
  options.args = args;
  options.after_update = after_update;
  // Setup and the command context share this one sink, so events from either reach the page the
  // same way.
  options.events = std::make_shared<ShellEventSink>();
  auto setup = setup_app(options, runtime());
  // On failure the slot stays empty, and calls through it keep getting the "still starting"
  // refusal.
  if (!setup) return err(setup.error().text);
  slot.set(std::make_unique<const Dispatcher>(
               CommandContext{setup->state, setup->host, options.events, &runtime(), {}, window}),
           std::move(setup->threads));
  return {};
}

}  // namespace

int run_application_window(const std::vector<std::string>& args, bool after_update) {
  // Allocated once and not deleted, so the pointer used by the setup callback remains valid until
  // the process ends.
  static DispatcherSlot* slot = new DispatcherSlot();
  shell::ShellOptions options;
  options.argv = args;
  options.invoker = slot->invoker();
  options.extension_content = slot->extension_content();
  options.busy = slot->busy();
  // The arguments are captured by value because the shell runs this later. The slot needs no
  // capture, being static.
  options.setup = [args, after_update]() { return setup_into(*slot, args, after_update, true); };
  const int code = shell::run_window(std::move(options));
  slot->stop_threads();
  return code;
}

int run_application_host(const std::vector<std::string>& serve_args) {
  static DispatcherSlot* slot = new DispatcherSlot();
  // Setup receives only the program name here; serve_args go to the loopback host alone. The last
  // argument records that there is no window.
  if (auto r = setup_into(*slot, {"nivaloe-host"}, false, false); !r) {
    std::fprintf(stderr, "[nvs] %s\n", r.error().c_str());
    return 101;
  }
  const int code =
      shell::run_loopback_host(shell::ui_assets(), slot->invoker(), serve_args, slot->extension_content());
  // Runs once serving has ended, on the same thread that ran setup, as stop_threads expects.
  slot->stop_threads();
  return code;
}

}  // namespace nvs
