#pragma once
// One serial device opened the way the RC-5 needs it: 115 200 baud 8N1 raw, exclusive (TIOCEXCL
// plus flock), non-blocking with poll-bounded reads and writes. Knows nothing of the protocol.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"

namespace nvs::rc5 {

// A system failure: errno (0 for a hang-up seen without one) and its text.
struct OsError {
  int code = 0;
  std::string text;
};

class SerialPort {
 public:
  // Opens an existing device read-write, exclusively, and sets the line; DTR is dropped when the
  // device allows it. The device is closed again on failure.
  static Result<SerialPort, OsError> open(const std::string& path);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  // Drops whatever waits in the input buffer; failures are ignored.
  void discard_input();
  // Writes every byte, each wait for room bounded by `slice`.
  Result<void, OsError> write_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds slice);
  // Waits at most `slice` for input and reads what is there into `buf`: the count read, 0 when the
  // slice ran out. A hung-up device (POLLHUP, EIO, end of file) is an error.
  Result<std::size_t, OsError> read_some(std::uint8_t* buf, std::size_t size, std::chrono::milliseconds slice);
  void close();

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool exclusive_ = false;  // this descriptor set TIOCEXCL
};

}  // namespace nvs::rc5
