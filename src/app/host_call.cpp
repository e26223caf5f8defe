#include "app/host_call.h"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <variant>

#include "app/dispatcher.h"
#include "core/helpers.h"
#include "app/setup.h"
#include "app/task_runtime.h"

namespace nvs {

namespace {

void print(FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The whole standard input.
std::string read_standard_input() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  return text;
}

}  // namespace

int host_call(const std::vector<std::string>& args) {
  if (args.empty() || args.size() % 2 != 0) {
    print(stderr, "usage : nivaloe-host call NOM ARGS-JSON [NOM ARGS-JSON ...] (ARGS-JSON « - » : lus sur l'entrée standard)");
    return 2;
  }
  // Replies alone go to the standard output: every other line written by the back end (setup,
  // migrations, progress) is sent to the standard error.
  std::fflush(stdout);
  const int replies_fd = ::dup(STDOUT_FILENO);
  FILE* replies = replies_fd >= 0 ? ::fdopen(replies_fd, "w") : nullptr;
  if (!replies) return 1;
  ::dup2(STDERR_FILENO, STDOUT_FILENO);

  // Never destroyed: tasks may still run when the process ends with _exit.
  auto* runtime = new TaskRuntime();
  SetupOptions options;
  options.args = {"nivaloe-host"};
  options.out = [](std::string_view line) { print(stderr, std::string(line)); };
  options.events = std::make_shared<NullEventSink>();
  auto setup = setup_app(options, *runtime);
  if (!setup) {
    print(stderr, setup.error().text);
    return setup.error().fatal ? 101 : 1;
  }
  const Dispatcher dispatcher(CommandContext{setup->state, setup->host, options.events, runtime, {}});
  for (std::size_t i = 0; i < args.size(); i += 2) {
    auto answered = std::make_shared<std::promise<Reply>>();
    auto future = answered->get_future();
    // "-": the arguments are the standard input, for texts too long for a command line.
    std::string arguments = args[i + 1] == "-" ? read_standard_input() : args[i + 1];
    dispatcher.invoke_taking(args[i], std::move(arguments),
                      [answered](Reply reply) { answered->set_value(std::move(reply)); });
    const Reply reply = future.get();
    if (const auto* json = std::get_if<JsonAnswer>(&reply)) {
      print(replies, json->text);
    } else if (const auto* raw = std::get_if<RawAnswer>(&reply)) {
      print(replies, to_decimal(raw->bytes.size()));
    } else {
      const Json& value = std::get<Rejection>(reply).value;
      print(stderr, value.is_string() ? value.get<std::string>() : value.dump());
      return 1;
    }
  }
  return 0;
}

}  // namespace nvs
