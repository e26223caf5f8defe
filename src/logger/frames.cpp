/*
 * Converts between the RC-5 logger's wire bytes and C++ records, in both directions. Outgoing
 * frames are assembled here and closed with their byte sum; incoming replies pass `check_reply`
 * before `parse_devinfo` picks fields out of fixed offsets. Identification joins the two halves:
 * it sends the device information request through a session, parses the reply, then accepts a
 * single model. The record keeps several raw bytes beside the decoded values, so
 * `parameter_payload` can write back settings it does not interpret.
 */
#include "logger/frames.h"

#include <cmath>
#include <cstdio>

#include "core/helpers.h"
#include "core/utf8.h"

namespace nvs::rc5 {

namespace {

std::string hex_byte(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(b));
  return buf;
}

// Big-endian two's complement: FF 38 becomes 0xFF38, then -200. The cast through 16 unsigned bits
// is what lets the top bit turn into the sign. Neither this nor `be16u` checks bounds; the caller
// must know that `at + 1` is inside the span.
std::int16_t be16s(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]));
}

std::uint16_t be16u(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Reads seven bytes from `at` without a bounds check, so the length must have been tested before.
std::optional<NaiveDateTime> datetime_at(std::span<const std::uint8_t> b, std::size_t at) {
  return decode_datetime(std::span<const std::uint8_t, 7>(b.data() + at, 7));
}

Json opt_dt(const std::optional<NaiveDateTime>& v) {
  return v ? Json(format_naive_datetime(*v)) : Json(nullptr);
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// For the device information request, CC + 00 + 06 + 00 = D2, which is the frame's last byte.
std::uint8_t frame_sum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (auto b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum & 0xFF);
}

// The sum is already written in as the last byte. The frame carries no station number, so it can
// be sent before the station is known; the other frames take theirs from this reply.
Bytes devinfo_request() { return {0xCC, 0x00, 0x06, 0x00, 0xD2}; }

// Station 1, `DataPage`, page 3 gives 33 01 02 03 39. The sum is computed over the four bytes
// before it is appended.
Bytes read_request(std::uint8_t station, Command command, std::uint8_t arg) {
  Bytes f{0x33, station, static_cast<std::uint8_t>(command), arg};
  f.push_back(frame_sum(f));
  return f;
}

// The five extra bytes are the four leading ones and the sum. A stop for station 1 with no payload
// is 33 01 08 00 3C.
Bytes write_frame(std::uint8_t station, Command command, std::span<const std::uint8_t> payload) {
  Bytes f;
  f.reserve(payload.size() + 5);
  f.push_back(0x33);
  f.push_back(station);
  f.push_back(static_cast<std::uint8_t>(command));
  f.push_back(0x00);
  for (auto b : payload) f.push_back(b);
  f.push_back(frame_sum(f));
  return f;
}

// Bytes beyond `width` are dropped, and a text that fills the field has no zero after it. The
// result has `width` bytes whatever the input, which keeps the frame length fixed.
Bytes padded_text(std::string_view text, std::size_t width) {
  Bytes out(width, 0);
  for (std::size_t i = 0; i < text.size() && i < width; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  return out;
}

// The year is big-endian: 07 E8 is 2024. One field out of range voids the whole value, so seven FF
// bytes give none rather than a clamped date.
std::optional<NaiveDateTime> decode_datetime(std::span<const std::uint8_t, 7> b) {
  const CivilDate date{static_cast<std::int32_t>((b[0] << 8) | b[1]), b[2], b[3]};
  if (!is_valid_civil_date(date) || b[4] >= 24 || b[5] >= 60 || b[6] >= 60) return std::nullopt;
  return NaiveDateTime{days_from_civil(date) * kSecondsPerDay + b[4] * 3600 + b[5] * 60 + b[6], 0};
}

// The time comes from the seconds left after whole days: 52205 gives 52205 / 3600 = 14, (52205 /
// 60) % 60 = 30 and 52205 % 60 = 5, so 14:30:05.
std::array<std::uint8_t, 7> encode_datetime(NaiveDateTime value) {
  const std::int64_t days = day_number(value.seconds);
  const std::int64_t sod = value.seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  const auto year = static_cast<std::uint16_t>(date.year);
  return {static_cast<std::uint8_t>(year >> 8),     static_cast<std::uint8_t>(year & 0xFF),
          static_cast<std::uint8_t>(date.month),     static_cast<std::uint8_t>(date.day),
          static_cast<std::uint8_t>(sod / 3600),     static_cast<std::uint8_t>((sod / 60) % 60),
          static_cast<std::uint8_t>(sod % 60)};
}

// NULs go before the blanks are trimmed, otherwise blanks sitting in front of the padding would
// survive. A NUL between characters is kept. A field with nothing left yields none, not an empty
// string.
std::optional<std::string> decode_text(std::span<const std::uint8_t> bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string text;
  for (std::size_t pos = 0; pos < raw.size();) {
    const auto ch = utf8::decode_at(raw, pos);
    if (ch.valid)
      text.append(raw.substr(pos, ch.length));
    else
      text += "\xEF\xBF\xBD";
    pos += ch.length;
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::string trimmed(utf8::trim(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The high four bits count hours and a non-zero low half adds one half-hour: 0x31 gives 3 * 2 + 1
// = 7. The largest delay is 0x60, or 12 half-hours; from 97 up the byte reads as no delay.
std::uint8_t decode_start_delay(std::uint8_t raw) {
  if (raw >= 97) return 0;
  return static_cast<std::uint8_t>(((raw >> 4) & 7) * 2 + ((raw & 0x0F) != 0 ? 1 : 0));
}

// `h * 8` puts the whole hours in the high four bits, and the mask removes the odd half-hour,
// which bit 0 carries instead: 7 gives 0x30 | 1 = 0x31. Values 0 to 12 survive a round trip; 13
// becomes 0x61, which decodes to 0.
std::uint8_t encode_start_delay(std::uint8_t h) {
  return static_cast<std::uint8_t>((h & 1) | ((h * 8) & 0xF0));
}

// The length test comes first because the marker and the sum are read from both ends. The sum
// covers everything but the last byte, marker included. `label` only prefixes the messages.
Result<void, Rc5SerialError> check_reply(std::span<const std::uint8_t> reply, std::string_view label) {
  if (reply.size() < 2) return err(Rc5SerialError::bad_frame(std::string(label) + " : trame trop courte"));
  if (reply[0] != kReplyMarker)
    return err(Rc5SerialError::bad_frame(std::string(label) + " : premier octet " + hex_byte(reply[0]) +
                                         " au lieu de " + hex_byte(kReplyMarker)));
  const std::uint8_t sum = frame_sum(reply.first(reply.size() - 1));
  if (sum != reply.back()) return err(Rc5SerialError::bad_checksum(sum, reply.back()));
  return {};
}

// The raw byte is kept for known states too, so an unknown one can still be shown and compared.
WorkStatus WorkStatus::from_byte(std::uint8_t b) {
  switch (b) {
    case 0: return {Kind::NotStarted, b};
    case 1: return {Kind::Running, b};
    case 2: return {Kind::Stopped, b};
    case 3: return {Kind::DelayedStart, b};
    default: return {Kind::Unknown, b};
  }
}

std::string work_status_name(WorkStatus s) {
  switch (s.kind) {
    case WorkStatus::Kind::NotStarted: return "NotStarted";
    case WorkStatus::Kind::Running: return "Running";
    case WorkStatus::Kind::Stopped: return "Stopped";
    case WorkStatus::Kind::DelayedStart: return "DelayedStart";
    case WorkStatus::Kind::Unknown: break;
  }
  return "Unknown(" + to_decimal(s.raw) + ")";
}

std::string work_status_label(WorkStatus s) {
  switch (s.kind) {
    case WorkStatus::Kind::NotStarted: return "jamais démarré";
    case WorkStatus::Kind::Running: return "enregistrement en cours";
    case WorkStatus::Kind::Stopped: return "arrêté";
    case WorkStatus::Kind::DelayedStart: return "démarrage différé programmé";
    case WorkStatus::Kind::Unknown: break;
  }
  return "état inconnu (" + hex_byte(s.raw) + ")";
}

void to_json(Json& j, const DevInfo& d) {
  j = Json::object();
  j["station_no"] = d.station_no;
  j["model_no"] = d.model_no;
  j["sample_interval_seconds"] = d.sample_interval_seconds;
  j["rec_count"] = d.rec_count;
  j["start_time"] = opt_dt(d.start_time);
  j["device_clock"] = opt_dt(d.device_clock);
  j["last_online"] = opt_dt(d.last_online);
  // A known state is written as a plain string, an unknown one under an "Unknown" key with its
  // byte, so a consumer must accept both shapes.
  if (d.work_status.kind == WorkStatus::Kind::Unknown)
    j["work_status"] = Json{{"Unknown", d.work_status.raw}};
  else
    j["work_status"] = work_status_name(d.work_status);
  j["device_number"] = opt_text(d.device_number);
  j["user_info"] = opt_text(d.user_info);
  j["upper_limit_celsius"] = d.upper_limit_celsius;
  j["lower_limit_celsius"] = d.lower_limit_celsius;
  j["temperature_calibration"] = d.temperature_calibration;
  j["celsius"] = d.celsius;
  Json raw = Json::object();
  raw["firmware"] = d.firmware;
  raw["battery"] = d.battery;
  raw["stop_button"] = d.stop_button;
  raw["start_delay"] = d.start_delay;
  raw["key_tone"] = d.key_tone;
  raw["alarm"] = d.alarm;
  raw["unit"] = d.unit;
  j["raw"] = std::move(raw);
}

// The exact length test makes every fixed offset below valid; the highest one read is 152. A date
// that does not decode leaves its field empty without failing the parse.
Result<DevInfo, Rc5SerialError> parse_devinfo(std::span<const std::uint8_t> b) {
  if (b.size() != kDevInfoLength)
    return err(Rc5SerialError::bad_frame("DevInfo : " + to_decimal(b.size()) + " octets au lieu de " +
                                         to_decimal(kDevInfoLength)));
  NVS_TRY(check_reply(b, "DevInfo"));
  DevInfo d;
  d.station_no = b[1];
  d.model_no = b[3];
  d.firmware = b[4];
  // Hours, minutes and seconds in one byte each: 0, 10, 30 gives 630 s.
  d.sample_interval_seconds = static_cast<std::uint32_t>(b[5]) * 3600 + b[6] * 60u + b[7];
  d.upper_limit_celsius = be16s(b, 8) / 10.0;
  d.lower_limit_celsius = be16s(b, 10) / 10.0;
  d.last_online = datetime_at(b, 12);
  d.work_status = WorkStatus::from_byte(b[19]);
  d.start_time = datetime_at(b, 20);
  d.stop_button = b[27];
  d.battery = b[28];
  d.rec_count = be16u(b, 29);
  d.device_clock = datetime_at(b, 31);
  d.user_info = decode_text(b.subspan(38, 100));
  d.device_number = decode_text(b.subspan(138, 10));
  d.start_delay = b[148];
  d.key_tone = b[149];
  d.alarm = b[150];
  d.unit = b[151];
  // Any byte other than 19 counts as Celsius, zero included; `unit` keeps the byte itself.
  d.celsius = b[151] != kButtonOn;
  // Signed tenths in one byte: FB is -5, so -0.5 °C.
  d.temperature_calibration = static_cast<std::int8_t>(b[152]) / 10.0;
  return d;
}

Bytes parameter_payload(const DevInfo& t) {
  // Rounding comes before narrowing, since a product just under a whole number would otherwise
  // lose a tenth. -20.0 gives -200, sent as FF 38.
  const auto tenths16 = [](double v) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 10))); };
  const std::uint32_t interval = t.sample_interval_seconds;
  const std::uint16_t upper = tenths16(t.upper_limit_celsius);
  const std::uint16_t lower = tenths16(t.lower_limit_celsius);
  std::uint8_t unit = t.unit;
  // A non-zero `unit` byte wins over `celsius`: changing the flag alone does not change what is
  // written.
  if (unit == 0) unit = t.celsius ? kButtonOff : kButtonOn;
  // The byte order is fixed by the frame. 3690 s gives 1, 1, 30; hours have a single byte, so the
  // interval must stay below 256 h.
  return {static_cast<std::uint8_t>(interval / 3600),
          static_cast<std::uint8_t>(interval % 3600 / 60),
          static_cast<std::uint8_t>(interval % 60),
          static_cast<std::uint8_t>(upper >> 8),
          static_cast<std::uint8_t>(upper & 0xFF),
          static_cast<std::uint8_t>(lower >> 8),
          static_cast<std::uint8_t>(lower & 0xFF),
          t.station_no,
          t.stop_button,
          t.start_delay,
          t.key_tone,
          t.alarm,
          unit,
          static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(t.temperature_calibration * 10))),
          0, 0, 0, 0, 0, 0};
}

void to_json(Json& j, const Rc5Settings& s) {
  j = Json::object();
  j["sample_interval_seconds"] = s.sample_interval_seconds;
  j["start_delay_half_hours"] = s.start_delay_half_hours;
  j["stop_button_enabled"] = s.stop_button_enabled;
  j["upper_limit_celsius"] = s.upper_limit_celsius;
  j["lower_limit_celsius"] = s.lower_limit_celsius;
  j["fahrenheit"] = s.fahrenheit;
  j["station_no"] = s.station_no;
  j["key_tone_enabled"] = s.key_tone_enabled;
  j["alarm"] = s.alarm;
  j["temperature_calibration"] = s.temperature_calibration;
}

// The two switches are on only for byte 19; other values read as off. The start delay becomes
// half-hours, while the alarm byte passes through undecoded.
Rc5Settings settings_from_devinfo(const DevInfo& d) {
  Rc5Settings s;
  s.sample_interval_seconds = d.sample_interval_seconds;
  s.start_delay_half_hours = decode_start_delay(d.start_delay);
  s.stop_button_enabled = d.stop_button == kButtonOn;
  s.upper_limit_celsius = d.upper_limit_celsius;
  s.lower_limit_celsius = d.lower_limit_celsius;
  s.fahrenheit = !d.celsius;
  s.station_no = d.station_no;
  s.key_tone_enabled = d.key_tone == kButtonOn;
  s.alarm = d.alarm;
  s.temperature_calibration = d.temperature_calibration;
  return s;
}

std::string model_label(std::uint8_t model_no) {
  switch (model_no) {
    case 0x28: return "RC-4";
    case 0x2A: return "RC-4HC";
    case 0x32: return "RC-5";
    default: return "modèle n° " + to_decimal(model_no);
  }
}

// Tens before the point, units after: 23 is V2.3 and 105 is V10.5.
std::optional<std::string> firmware_label(std::uint8_t firmware) {
  if (firmware == 0) return std::nullopt;
  return "V" + to_decimal(firmware / 10) + "." + to_decimal(firmware % 10);
}

std::optional<std::uint8_t> battery_percent(std::uint8_t battery) {
  if (battery > 100) return std::nullopt;
  return battery;
}

// The model is tested after the parse, so a damaged reply is reported as a frame error and not as
// a wrong model.
Result<DevInfo, Rc5SerialError> read_rc5_devinfo(Rc5Session& session) {
  Bytes reply;
  NVS_TRY_ASSIGN(reply, transact(session, devinfo_request(), kDevInfoLength));
  DevInfo d;
  NVS_TRY_ASSIGN(d, parse_devinfo(reply));
  if (d.model_no != kModelRc5) return err(Rc5SerialError::unsupported_model(d.model_no));
  return d;
}

Result<DevInfo, Rc5SerialError> identify_at(const std::string& port_name) {
  auto session = open_session(port_name, current_timings().identify_timeout);
  if (!session) return err(std::move(session.error()));
  return read_rc5_devinfo(*session);
}

}  // namespace nvs::rc5
