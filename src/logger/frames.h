#pragma once
// The RC-5 wire format: command frames, the reply test, the 160-byte device information and its
// decoded record, the settings view of it, the labels shown to the user, and identification.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time_format.h"
#include "logger/rc5_error.h"
#include "logger/session.h"

namespace nvs::rc5 {

inline constexpr std::uint8_t kReplyMarker = 0x55;
inline constexpr std::uint8_t kModelRc5 = 50;
inline constexpr std::size_t kDevInfoLength = 160;
inline constexpr std::size_t kHeaderLength = 11;
inline constexpr std::uint8_t kButtonOn = 19;   // stop button, key tone; unit: Fahrenheit
inline constexpr std::uint8_t kButtonOff = 49;  // unit: Celsius

// Command bytes after 33 st.
enum class Command : std::uint8_t {
  DataHeader = 0x01,
  DataPage = 0x02,
  Parameters = 0x05,
  Clock = 0x07,
  Stop = 0x08,
  Description = 0x09,
  SerialNumber = 0x0B,
};

// Sum of the bytes modulo 256.
std::uint8_t frame_sum(std::span<const std::uint8_t> bytes);

// CC 00 06 00 D2.
Bytes devinfo_request();
// 33 st cmd arg sum.
Bytes read_request(std::uint8_t station, Command command, std::uint8_t arg);
// 33 st cmd 00, payload, sum (stop: empty payload).
Bytes write_frame(std::uint8_t station, Command command, std::span<const std::uint8_t> payload);
// The description (100) and serial number (10) payloads: ASCII padded with zero bytes.
Bytes padded_text(std::string_view text, std::size_t width);

// Seven bytes year (2), month, day, hour, minute, second; none when not a calendar instant.
std::optional<NaiveDateTime> decode_datetime(std::span<const std::uint8_t, 7> bytes);
std::array<std::uint8_t, 7> encode_datetime(NaiveDateTime value);
// A fixed text field: UTF-8 (invalid sequences replaced), trailing NULs and surrounding blanks removed.
std::optional<std::string> decode_text(std::span<const std::uint8_t> bytes);
// Start delay: raw byte <-> half-hours.
std::uint8_t decode_start_delay(std::uint8_t raw);
std::uint8_t encode_start_delay(std::uint8_t half_hours);

// Passes when the reply is at least 2 bytes, begins with 0x55 and ends with its sum.
Result<void, Rc5SerialError> check_reply(std::span<const std::uint8_t> reply, std::string_view label);

struct WorkStatus {
  enum class Kind : std::uint8_t { NotStarted, Running, Stopped, DelayedStart, Unknown };
  Kind kind = Kind::NotStarted;
  std::uint8_t raw = 0;
  static WorkStatus from_byte(std::uint8_t b);
  friend bool operator==(const WorkStatus&, const WorkStatus&) = default;
};
// "NotStarted" ... "Unknown(7)".
std::string work_status_name(WorkStatus s);
// "jamais démarré" ... "état inconnu (0x07)".
std::string work_status_label(WorkStatus s);

struct DevInfo {
  std::optional<std::string> device_number;
  std::optional<std::string> user_info;
  std::uint32_t sample_interval_seconds = 0;
  double upper_limit_celsius = 0;
  double lower_limit_celsius = 0;
  double temperature_calibration = 0;
  std::optional<NaiveDateTime> start_time;
  std::optional<NaiveDateTime> device_clock;
  std::optional<NaiveDateTime> last_online;
  WorkStatus work_status;
  std::uint16_t rec_count = 0;
  bool celsius = true;
  std::uint8_t station_no = 0;
  std::uint8_t model_no = 0;
  std::uint8_t firmware = 0;
  std::uint8_t battery = 0;
  std::uint8_t stop_button = 0;
  std::uint8_t start_delay = 0;
  std::uint8_t key_tone = 0;
  std::uint8_t alarm = 0;
  std::uint8_t unit = 0;
};
void to_json(Json& j, const DevInfo& d);

// The 160-byte reply: length, check_reply("DevInfo"), then every field.
Result<DevInfo, Rc5SerialError> parse_devinfo(std::span<const std::uint8_t> reply);

// The 20 parameter bytes of the parameter frame, built from the device information to write:
// interval h/m/s, limits and calibration in rounded tenths, the raw station, button, delay, tone,
// alarm and unit bytes (a unit byte of 0 written 49 for Celsius, 19 for Fahrenheit), six zeros.
Bytes parameter_payload(const DevInfo& target);

// The ten writable recording settings.
struct Rc5Settings {
  std::int64_t sample_interval_seconds = 0;
  std::uint8_t start_delay_half_hours = 0;
  bool stop_button_enabled = false;
  double upper_limit_celsius = 0;
  double lower_limit_celsius = 0;
  bool fahrenheit = false;
  std::uint8_t station_no = 0;
  bool key_tone_enabled = false;
  std::uint8_t alarm = 0;
  double temperature_calibration = 0;
};
void to_json(Json& j, const Rc5Settings& s);
Rc5Settings settings_from_devinfo(const DevInfo& d);

// "RC-4", "RC-4HC", "RC-5", "modèle n° 7".
std::string model_label(std::uint8_t model_no);
// "V2.3"; none for byte 0.
std::optional<std::string> firmware_label(std::uint8_t firmware);
// The byte when at most 100.
std::optional<std::uint8_t> battery_percent(std::uint8_t battery);

// Device information over an open session; model 50 required.
Result<DevInfo, Rc5SerialError> read_rc5_devinfo(Rc5Session& session);
// A session of the identification time-out, the device information, the end of the session.
Result<DevInfo, Rc5SerialError> identify_at(const std::string& port_name);

}  // namespace nvs::rc5
