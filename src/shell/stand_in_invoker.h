#pragma once
// A stand-in for the command dispatcher until it exists: a table of handlers registered by name,
// and "Command {name} not found" for every other name.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/invoke.h"

namespace nvs::shell {

class StandInInvoker {
 public:
  using Handler = std::function<void(const Json& args, ReplyFn reply)>;

  // Registers (or replaces) a handler; the handler may answer later, from any thread.
  void add(std::string name, Handler handler);

  // The invoker to hand to the shell; it keeps this table alive.
  static Invoker invoker(std::shared_ptr<StandInInvoker> table);

 private:
  std::mutex mutex_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// Answers "Command {name} not found" to every call.
Invoker not_found_invoker();

}  // namespace nvs::shell
