#pragma once
// A file-system or operating-system failure with the system's own description.

#include <string>
#include <system_error>

namespace nvs {

struct IoError {
  // The system's description followed by " (os error N)" for a failure the system reported,
  // or a plain description otherwise.
  std::string message;
  int os_code = 0;  // 0 when the failure did not come from the system
};

// From an errno value: "No such file or directory (os error 2)".
IoError io_error_from_errno(int code);

// From a std::error_code of the generic or system category; other categories keep their message.
IoError io_error_from(const std::error_code& ec);

// An I/O failure described by a text of its own, without an OS error number.
IoError io_error_text(std::string message);

}  // namespace nvs
