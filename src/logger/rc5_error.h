#pragma once
// The error of every RC-5 logger operation, with the French text the user reads.

#include <cstdint>
#include <string>

#include "core/app_error.h"

namespace nvs::rc5 {

enum class Rc5ErrorKind : std::uint8_t {
  Enumeration,
  NoDevice,
  PortBusy,
  PortReserve,
  PortGone,
  OpenFailed,
  WriteFailed,
  Timeout,
  BadFrame,
  BadChecksum,
  UnsupportedModel,
  NoRecords,
  NoStartTime,
  NoInterval,
  ResetNotApplied,
  ResetNotConfirmed,
  StopNotApplied,
  InvalidSetting,
  AccessDenied,  // the user may not open serial devices (not in the dialout group)
};

// One error; only the fields of its kind are meaningful.
struct Rc5SerialError {
  Rc5ErrorKind kind = Rc5ErrorKind::NoDevice;
  std::string port;     // PortBusy, PortReserve, PortGone, OpenFailed, WriteFailed, AccessDenied
  std::string message;  // Enumeration, OpenFailed, WriteFailed, BadFrame, NoStartTime, InvalidSetting;
                        // the state label of StopNotApplied
  std::uint64_t expected = 0;  // Timeout (bytes), BadChecksum (sum)
  std::uint64_t received = 0;  // Timeout (bytes), BadChecksum (byte read)
  std::uint64_t number = 0;    // UnsupportedModel (model byte), ResetNotApplied (records left)

  static Rc5SerialError enumeration(std::string message);
  static Rc5SerialError no_device();
  static Rc5SerialError port_busy(std::string port);
  static Rc5SerialError port_reserve(std::string port);
  static Rc5SerialError port_gone(std::string port);
  static Rc5SerialError open_failed(std::string port, std::string message);
  static Rc5SerialError write_failed(std::string port, std::string message);
  static Rc5SerialError timeout(std::uint64_t expected, std::uint64_t received);
  static Rc5SerialError bad_frame(std::string message);
  static Rc5SerialError bad_checksum(std::uint8_t expected, std::uint8_t actual);
  static Rc5SerialError unsupported_model(std::uint8_t model_no);
  static Rc5SerialError no_records();
  static Rc5SerialError no_start_time(std::string message);
  static Rc5SerialError no_interval();
  static Rc5SerialError reset_not_applied(std::uint16_t remaining);
  static Rc5SerialError reset_not_confirmed();
  static Rc5SerialError stop_not_applied(std::string etat);
  static Rc5SerialError invalid_setting(std::string message);
  static Rc5SerialError access_denied(std::string port);

  // The French text shown to the user.
  std::string text() const;
  // The variant name and its fields, for traces and test failures.
  std::string debug() const;
};

// The application error's `Serial` case carrying this error.
AppError to_app_error(const Rc5SerialError& e);

}  // namespace nvs::rc5
