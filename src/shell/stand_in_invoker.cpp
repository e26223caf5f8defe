#include "shell/stand_in_invoker.h"

#include "shell/acl.h"
#include "shell/joined_text.h"

namespace nvs::shell {

namespace {

// A joined text goes in as a string, joined bytes as the array of numbers the page would otherwise send.
Result<void, std::string> place_joined(Json& args, Joined&& joined) {
  if (auto* text = std::get_if<std::string>(&joined)) return place_joined_text(args, std::move(*text));
  auto place = take_joined_bytes_place(args);
  if (!place) return err(std::move(place.error()));
  Json* at = &args;
  for (std::size_t from = 0; from <= place->size();) {
    const std::size_t dot = std::min(place->find('.', from), place->size());
    at = &(*at)[place->substr(from, dot - from)];
    from = dot + 1;
  }
  for (auto b : std::get<JoinedBytes>(joined)) at->push_back(b);
  return {};
}

}  // namespace

void StandInInvoker::add(std::string name, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::move(name)] = std::move(handler);
}

Invoker StandInInvoker::invoker(std::shared_ptr<StandInInvoker> table) {
  return [table](InvokeRequest req, ReplyFn reply) {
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
