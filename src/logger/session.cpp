/*
 * Runs the exchanges with a logger over a port that one session at a time may hold within the
 * process. Opening a session reserves the port name, waits out the pause since the last close,
 * then opens the device; destruction undoes this in reverse. Timings, trace sink, reserved names
 * and last close instant are process-wide, each behind its own mutex. A reset swaps the device
 * underneath a session while its reservation stays in place.
 */
#include "logger/session.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "core/helpers.h"
#include "logger/ports.h"

namespace nvs::rc5 {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_timings_mutex;
Rc5Timings g_timings;

std::mutex g_trace_mutex;
// Called with its mutex held, so a sink must not call trace or set_trace_sink itself: that would
// deadlock.
std::function<void(std::string_view)> g_trace_sink;

std::mutex g_busy_mutex;
std::condition_variable g_busy_cv;
std::set<std::string> g_busy_ports;

std::mutex g_close_mutex;
// Empty until the first close. One instant serves all ports, so closing one port also delays
// opening another.
std::optional<Clock::time_point> g_last_close;

void pause_for(const Rc5Timings& t, std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return;
  if (t.sleep)
    t.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

void release_name(const std::string& name) {
  {
    std::lock_guard lock(g_busy_mutex);
    g_busy_ports.erase(name);
  }
  // Waiters may want different names, so all are woken and each checks its own.
  g_busy_cv.notify_all();
}

void record_close() {
  std::lock_guard lock(g_close_mutex);
  g_last_close = Clock::now();
}

// A failed enumeration counts as not listed, which makes open_port report the port as gone and not
// as busy.
bool listed_by_system(const std::string& name) {
  auto ports = current_port_enumerator()->list();
  if (!ports) return false;
  for (const auto& p : *ports)
    if (p.name == name) return true;
  return false;
}

// Opens the device after the pause that follows any close, mapping the failure.
Result<SerialPort, Rc5SerialError> open_port(const std::string& name) {
  const Rc5Timings t = current_timings();
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(g_close_mutex);
    if (g_last_close) {
      // With a 500 ms gap and a close 180 ms ago, the wait is 320 ms. Rounding up keeps a fraction
      // of a millisecond from shortening the gap.
      const auto since = Clock::now() - *g_last_close;
      if (since < t.close_gap)
        wait = std::chrono::ceil<std::chrono::milliseconds>(t.close_gap - since);
    }
  }
  // The pause runs after the lock is dropped, so other sessions can still record a close
  // meanwhile.
  pause_for(t, wait);
  auto port = SerialPort::open(name);
  if (port) return std::move(*port);
  const int code = port.error().code;
  if (code == EACCES || code == EPERM) return err(Rc5SerialError::access_denied(name));
  // These codes do not tell a held port from an unplugged one. The system's port list decides:
  // still listed means busy, otherwise gone.
  if (code == ENOENT || code == ENODEV || code == ENXIO || code == EBUSY || code == EWOULDBLOCK) {
    if (listed_by_system(name)) return err(Rc5SerialError::port_busy(name));
    return err(Rc5SerialError::port_gone(name));
  }
  return err(Rc5SerialError::open_failed(name, port.error().text));
}

Rc5SerialError closed_session(const std::string& name) {
  return Rc5SerialError::write_failed(name, "session fermée");
}

}  // namespace

// Returns a copy, so a running operation keeps its values if the timings are replaced meanwhile.
Rc5Timings current_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings;
}

void set_timings(Rc5Timings timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = std::move(timings);
}

void set_trace_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_trace_mutex);
  g_trace_sink = std::move(sink);
}

void trace(std::string_view line) {
  std::lock_guard lock(g_trace_mutex);
  if (g_trace_sink) {
    g_trace_sink(line);
    return;
  }
  // Text and newline are joined first so that the line goes out in one write call.
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string byte_list(std::span<const std::uint8_t> bytes) {
  static const char* const digits = "0123456789ABCDEF";
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  out += "]";
  return out;
}

// The name is already in the registry at this point; the constructor only takes over the duty to
// release it.
Rc5Session::Rc5Session(std::string port_name, std::chrono::milliseconds reply_timeout, SerialPort port)
    : port_name_(std::move(port_name)), reply_timeout_(reply_timeout), port_(std::move(port)), reserved_(true) {}

Rc5Session::Rc5Session(Rc5Session&& other) noexcept
    : port_name_(std::move(other.port_name_)),
      reply_timeout_(other.reply_timeout_),
      port_(std::move(other.port_)),
      reserved_(other.reserved_) {
  // Moving from an optional leaves it engaged. Without this reset the source would later record a
  // close that never happened, and without the next line it would release a name it no longer
  // holds.
  other.port_.reset();
  other.reserved_ = false;
}

void Rc5Session::close_port() {
  if (!port_) return;
  port_->close();
  port_.reset();
  record_close();
}

Rc5Session::~Rc5Session() {
  // The close is recorded before the name is released, so a session waiting for this port sees the
  // instant and respects the gap.
  close_port();
  if (reserved_) release_name(port_name_);
}

bool port_reserved(const std::string& port_name) {
  std::lock_guard lock(g_busy_mutex);
  return g_busy_ports.count(port_name) != 0;
}

Result<Rc5Session, Rc5SerialError> open_session(const std::string& port_name,
                                                std::chrono::milliseconds reply_timeout) {
  const Rc5Timings t = current_timings();
  const auto deadline = Clock::now() + t.reserve_wait;
  {
    std::unique_lock lock(g_busy_mutex);
    // Wake-ups may be spurious or concern another port, so the name is tested again each time
    // until the deadline.
    while (g_busy_ports.count(port_name)) {
      const auto now = Clock::now();
      if (now >= deadline) return err(Rc5SerialError::port_reserve(port_name));
      g_busy_cv.wait_for(lock, deadline - now);
    }
    // Inserted under the same lock as the test, so two threads cannot both take the name.
    g_busy_ports.insert(port_name);
  }
  Result<SerialPort, Rc5SerialError> port = err(Rc5SerialError::port_busy(port_name));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    port = open_port(port_name);
    // Only a busy port is worth another try; the third attempt ends the loop without a pause.
    if (port || port.error().kind != Rc5ErrorKind::PortBusy || attempt == 3) break;
    pause_for(t, t.busy_retry);
  }
  if (!port) {
    // No session exists yet whose destructor would release the name.
    release_name(port_name);
    return err(std::move(port.error()));
  }
  return Rc5Session(port_name, reply_timeout, std::move(*port));
}

Result<Bytes, Rc5SerialError> transact(Rc5Session& session, std::span<const std::uint8_t> request,
                                       std::size_t expected) {
  const std::string& name = session.port_name_;
  if (!session.port_) return err(closed_session(name));
  const Rc5Timings t = current_timings();
  SerialPort& port = *session.port_;
  // Late bytes from an earlier exchange would otherwise be read as the start of this reply.
  port.discard_input();
  trace("[RC5-SERIAL] >>> REQ (" + name + ", " + to_decimal(request.size()) + " o): " + byte_list(request));
  if (auto w = port.write_all(request, t.read_slice); !w)
    return err(Rc5SerialError::write_failed(name, w.error().text));
  // The time-out starts once the request is written, so sending does not eat into it.
  const auto start = Clock::now();
  Bytes reply(expected);
  std::size_t received = 0;
  while (received < expected) {
    const auto elapsed = Clock::now() - start;
    if (elapsed > session.reply_timeout_) {
      trace("[RC5-SERIAL] !!! TIMEOUT (" + name + "): attendus " + to_decimal(expected) + ", reçus " +
            to_decimal(received));
      return err(Rc5SerialError::timeout(expected, received));
    }
    // The extra millisecond lets the last wait end past the limit, so the next check sees the
    // time-out. With 1300.4 ms gone of 1500, this gives 200 + 1 = 201 ms, and a 200 ms slice then
    // wins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(session.reply_timeout_ - elapsed) +
                      std::chrono::milliseconds(1);
    auto n = port.read_some(reply.data() + received, expected - received, std::min(t.read_slice, left));
    if (!n) {
      trace("[RC5-SERIAL] !!! ERR READ (" + name + "): " + n.error().text);
      return err(Rc5SerialError::write_failed(name, n.error().text));
    }
    // An empty slice adds 0 and the loop goes back to the time-out check.
    received += *n;
  }
  const std::span<const std::uint8_t> all(reply);
  // Long replies are shortened to their first 16 and last 4 bytes; the threshold also guarantees
  // that both slices exist.
  if (reply.size() > 32)
    trace("[RC5-SERIAL] <<< RESP (" + name + ", " + to_decimal(reply.size()) + " o): " +
          byte_list(all.first(16)) + " ... [" + byte_list(all.last(4)) + "]");
  else
    trace("[RC5-SERIAL] <<< RESP (" + name + ", " + to_decimal(reply.size()) + " o): " + byte_list(all));
  return reply;
}

Result<void, Rc5SerialError> send_no_reply(Rc5Session& session, std::span<const std::uint8_t> frame) {
  const std::string& name = session.port_name_;
  if (!session.port_) return err(closed_session(name));
  trace("[RC5-SERIAL] >>> SEND-NO-RESP (" + name + ", " + to_decimal(frame.size()) + " o): " + byte_list(frame));
  if (auto w = session.port_->write_all(frame, current_timings().read_slice); !w)
    return err(Rc5SerialError::write_failed(name, w.error().text));
  return {};
}

Result<void, Rc5SerialError> reset_session(Rc5Session& session) {
  trace("[RC5-SESSION] === RESET SESSION (" + session.port_name_ + ") ===");
  // Closing records the instant, so the reopening below waits for the full gap. The name stays
  // reserved throughout.
  session.close_port();
  auto port = open_port(session.port_name_);
  // The session is left without a port here, and later exchanges fail as closed until a reset
  // succeeds.
  if (!port) return err(std::move(port.error()));
  session.port_ = std::move(*port);
  return {};
}

}  // namespace nvs::rc5
