#include "core/io_error.h"

#include "core/helpers.h"

namespace nvs {

IoError io_error_from_errno(int code) {
  return IoError{std::system_category().message(code) + " (os error " + to_decimal(code) + ")", code};
}

IoError io_error_from(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_from_errno(ec.value());
  }
  return IoError{ec.message(), 0};
}

IoError io_error_text(std::string message) { return IoError{std::move(message), 0}; }

}  // namespace nvs
