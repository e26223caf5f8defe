/*
 * Fans an event out to the attached sinks: the name is checked, the payload becomes text once, and
 * each sink is called with the same two strings.
 */
#include "shell/events.h"

#include <map>
#include <mutex>
#include <vector>

namespace nvs::shell {

namespace {

struct Sinks {
  std::mutex mutex;
  std::map<int, EventSink> sinks;
  int next = 1;
};

Sinks& sinks() {
  static Sinks s;
  return s;
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void, std::string> emit_event(std::string_view name, const Json& payload) {
  if (!valid_event_name(name)) return err("invalid event name: " + std::string(name));
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string n(name);
  // Filled under the lock and called after its release, so a sink can attach or detach without
  // deadlock.
  std::vector<EventSink> targets;
  {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    for (auto& [id, sink] : s.sinks) targets.push_back(sink);
  }
  if (targets.empty()) return err(std::string("no page is attached"));
  for (auto& t : targets) t(n, text);
  return {};
}

int attach_event_sink(EventSink sink) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  // Ids start at 1 and only grow, which leaves 0 free to mean "not attached".
  int id = s.next++;
  s.sinks.emplace(id, std::move(sink));
  return id;
}

void detach_event_sink(int id) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  s.sinks.erase(id);
}

}  // namespace nvs::shell
