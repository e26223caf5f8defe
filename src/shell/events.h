#pragma once
// Events to the page. `emit_event` may be called from any thread; each host delivers the event on its
// own thread (the window: the main thread), the payload passed as data.

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace nvs::shell {

// Receives name and payload JSON text; called on the emitting thread, must not block.
using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;

// Sends `name` with `payload` to every attached host. Fails when the name is not a valid event name
// (letters, digits, '-', '/', ':', '_') or when no host is attached.
Result<void, std::string> emit_event(std::string_view name, const Json& payload);

// Hosts attach while they run; the returned id detaches.
int attach_event_sink(EventSink sink);
void detach_event_sink(int id);

bool valid_event_name(std::string_view name);

}  // namespace nvs::shell
