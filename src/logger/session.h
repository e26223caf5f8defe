#pragma once
// A conversation with one RC-5 on one serial port: the process-wide registry of ports in use, the
// pause after any port close, open retries, request/reply transactions, sends without reply,
// session resets, and the [RC5-SERIAL]/[RC5-SESSION] traces on the standard error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "logger/rc5_error.h"
#include "logger/serial_port.h"

namespace nvs::rc5 {

using Bytes = std::vector<std::uint8_t>;

// Reply time-outs: identification, probes and clock check; memory read, stop, erase and writes.
inline constexpr std::chrono::milliseconds kShortReplyTimeout{1500};
inline constexpr std::chrono::milliseconds kLongReplyTimeout{5000};

// The waits of the link; tests shorten them or watch them through `sleep`.
struct Rc5Timings {
  std::chrono::milliseconds close_gap{500};        // no opening sooner than this after any close
  std::chrono::milliseconds busy_retry{700};       // between open attempts on a busy port
  std::chrono::milliseconds reserve_wait{90000};   // for a port held by another session of the process
  std::chrono::milliseconds read_slice{200};       // one read or write wait
  std::chrono::milliseconds identify_timeout{kShortReplyTimeout};  // identification and probes
  std::function<void(std::chrono::milliseconds)> sleep;  // null: sleeps the thread
};
Rc5Timings current_timings();
void set_timings(Rc5Timings timings);

// Trace lines; the standard error unless a test takes them.
void set_trace_sink(std::function<void(std::string_view)> sink);  // null: standard error
void trace(std::string_view line);

// "[CC, 00, 06, 00, D2]".
std::string byte_list(std::span<const std::uint8_t> bytes);

class Rc5Session {
 public:
  Rc5Session(Rc5Session&& other) noexcept;
  Rc5Session& operator=(Rc5Session&&) = delete;
  Rc5Session(const Rc5Session&) = delete;
  Rc5Session& operator=(const Rc5Session&) = delete;
  // Closes the port (recording the close instant), then releases the reservation.
  ~Rc5Session();

  const std::string& port_name() const { return port_name_; }
  std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }
  bool has_port() const { return port_.has_value(); }

 private:
  Rc5Session(std::string port_name, std::chrono::milliseconds reply_timeout, SerialPort port);
  void close_port();

  std::string port_name_;
  std::chrono::milliseconds reply_timeout_;
  std::optional<SerialPort> port_;
  bool reserved_ = false;

  friend Result<Rc5Session, Rc5SerialError> open_session(const std::string&, std::chrono::milliseconds);
  friend Result<Bytes, Rc5SerialError> transact(Rc5Session&, std::span<const std::uint8_t>, std::size_t);
  friend Result<void, Rc5SerialError> send_no_reply(Rc5Session&, std::span<const std::uint8_t>);
  friend Result<void, Rc5SerialError> reset_session(Rc5Session&);
};

// Reserves the port name (waiting for another session of the process to end it, up to
// `reserve_wait`), then opens it in up to three attempts while it is busy.
Result<Rc5Session, Rc5SerialError> open_session(const std::string& port_name,
                                                std::chrono::milliseconds reply_timeout);
// Discards pending input, sends the request, and reads exactly `expected` bytes before the reply
// time-out. The reply is returned unchecked.
Result<Bytes, Rc5SerialError> transact(Rc5Session& session, std::span<const std::uint8_t> request,
                                       std::size_t expected);
// Sends a frame and reads nothing.
Result<void, Rc5SerialError> send_no_reply(Rc5Session& session, std::span<const std::uint8_t> frame);
// Closes and reopens the same port (one attempt); on failure the session goes on without a port.
Result<void, Rc5SerialError> reset_session(Rc5Session& session);

// True while a session of this process holds the name.
bool port_reserved(const std::string& port_name);

}  // namespace nvs::rc5
