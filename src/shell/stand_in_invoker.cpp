/*
 * Finds the handler for a named command in a shared table, parses the arguments and calls it; an
 * unknown name or unreadable arguments get an error reply instead.
 */
#include "shell/stand_in_invoker.h"

#include "shell/acl.h"
#include "shell/joined_text.h"

namespace nvs::shell {

void StandInInvoker::add(std::string name, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::move(name)] = std::move(handler);
}

Invoker StandInInvoker::invoker(std::shared_ptr<StandInInvoker> table) {
  return [table](InvokeRequest req, ReplyFn reply) {
    // The handler is copied under the lock and called after its release, so a slow handler, or one
    // that calls add, does not block the table. An empty registered handler is answered like an
    // unknown name.
    Handler h;
    {
      std::lock_guard lock(table->mutex_);
      auto it = table->handlers_.find(req.name);
      if (it != table->handlers_.end()) h = it->second;
    }
    if (!h) {
      reply(InvokeReply::error(not_found_text(req.name)));
      return;
    }
    Json args;
    try {
      args = Json::parse(req.args_json);
    } catch (const std::exception& e) {
      reply(InvokeReply::error("invalid args `args` for command `" + req.name + "`: " + e.what()));
      return;
    }
    if (req.joined) {
      if (auto placed = place_joined(args, std::move(*req.joined)); !placed) {
        reply(InvokeReply::error("invalid args `args` for command `" + req.name + "`: " + placed.error()));
        return;
      }
    }
    h(args, std::move(reply));
  };
}

Invoker not_found_invoker() {
  return [](InvokeRequest req, ReplyFn reply) { reply(InvokeReply::error(not_found_text(req.name))); };
}

}  // namespace nvs::shell
