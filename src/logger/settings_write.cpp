/*
 * Takes a JSON request to change a logger, checks its values, sends the changes and reads the
 * device back to see what took effect. Parsing only settles types; ranges are checked separately,
 * before any write frame goes out. The frames sent are not acknowledged, so the proof of a write
 * is the device information read at the end. Writes that must have emptied the memory fail if
 * records remain, while other differences are collected as messages for the caller.
 */
#include "logger/settings_write.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "core/helpers.h"
#include "core/json_read.h"
#include "core/utf8.h"
#include "logger/clock_check.h"
#include "logger/discovery.h"
#include "logger/memory_read.h"

namespace nvs::rc5 {

namespace {

// The pointer leads into the given object and lives no longer than it. An absent key gives null,
// while a key holding JSON null gives a valid pointer, so callers test for that apart.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string missing(const char* key) { return std::string("missing field `") + key + "`"; }

Result<bool, std::string> required_bool(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return err(missing(key));
  if (!v->is_boolean()) return err(invalid_type_text(*v, "a boolean"));
  return v->get<bool>();
}

Result<std::uint8_t, std::string> required_u8(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return err(missing(key));
  // The limit of 255 is what lets the cast below keep the value intact.
  auto n = read_unsigned(*v, 255, "u8");
  if (!n) return err(std::move(n.error()));
  return static_cast<std::uint8_t>(*n);
}

// The first field that fails decides the error, in the order read here. Values such as an interval
// of 0 pass at this stage and are refused by validate_write.
Result<Rc5Settings, std::string> deserialize_settings(const Json& object) {
  if (!object.is_object()) return err(invalid_type_text(object, "struct Rc5Settings"));
  Rc5Settings s;
  const Json* interval = member(object, "sample_interval_seconds");
  if (!interval) return err(missing("sample_interval_seconds"));
  NVS_TRY_ASSIGN(s.sample_interval_seconds, read_signed(*interval));
  NVS_TRY_ASSIGN(s.start_delay_half_hours, required_u8(object, "start_delay_half_hours"));
  NVS_TRY_ASSIGN(s.stop_button_enabled, required_bool(object, "stop_button_enabled"));
  JsonRecordReader r(object);
  if (!r.real("upper_limit_celsius", s.upper_limit_celsius) || !r.real("lower_limit_celsius", s.lower_limit_celsius))
    return err(r.take_error());
  NVS_TRY_ASSIGN(s.fahrenheit, required_bool(object, "fahrenheit"));
  NVS_TRY_ASSIGN(s.station_no, required_u8(object, "station_no"));
  NVS_TRY_ASSIGN(s.key_tone_enabled, required_bool(object, "key_tone_enabled"));
  NVS_TRY_ASSIGN(s.alarm, required_u8(object, "alarm"));
  if (!r.real("temperature_calibration", s.temperature_calibration)) return err(r.take_error());
  return s;
}

// Compares temperatures at the resolution of one decimal: 8.04 and 8.0 both give 80 and count as
// equal, where a direct comparison of doubles would not.
std::int64_t tenths(double v) { return std::llround(v * 10); }

// The first character outside 32..126, as its UTF-8 text; none when all are printable ASCII.
std::optional<std::string> first_refused_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 32 && b <= 126) continue;
    // The lead byte gives the length, so the message shows the whole character: "é" is C3 A9, and
    // C3 selects 2 bytes. A stray continuation byte is shown alone, and substr stops at the end of
    // the text if the sequence is cut short.
    std::size_t len = 1;
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    return std::string(text.substr(i, len));
  }
  return std::nullopt;
}

Result<void, Rc5SerialError> text_rule(std::string_view text, std::string_view name, std::size_t max) {
  // Characters come first: once the text is known to be ASCII, its size in bytes is also its count
  // of characters, which the length message relies on.
  if (auto bad = first_refused_char(text))
    return err(Rc5SerialError::invalid_setting(
        std::string(name) +
        " ne peut contenir que des lettres sans accent, des chiffres, des espaces et la ponctuation courante "
        "(caractère refusé : « " + *bad + " »)"));
  if (text.size() > max)
    return err(Rc5SerialError::invalid_setting(std::string(name) + " est limité à " + to_decimal(max) +
                                               " caractères (" + to_decimal(text.size()) + " saisis)"));
  return {};
}

Result<void, Rc5SerialError> invalid(std::string message) {
  return err(Rc5SerialError::invalid_setting(std::move(message)));
}

UtcInstant utc_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Rounds down for instants before 1970 too, since the nanosecond part is unsigned. For -1 ns the
  // seconds are -1 and the rest is 999,999,999; plain division would give 0 and a negative rest.
  const std::int64_t s = ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
  return UtcInstant{s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

// The computer's UTC now shifted by the logger's zone.
UtcInstant local_now(std::int64_t offset) {
  UtcInstant t = utc_now();
  // The type still says UTC, but the seconds now read as the logger's wall clock. It is only meant
  // to be compared with, or turned into, a naive time.
  t.seconds += offset;
  return t;
}

// Sends the stop on a fresh port, then resets again before reading. The stop has no reply, so the
// caller must look at the returned status to learn whether it was applied.
Result<DevInfo, Rc5SerialError> stop_and_reread(Rc5Session& session, std::uint8_t st) {
  NVS_TRY(reset_session(session));
  NVS_TRY(send_no_reply(session, write_frame(st, Command::Stop, {})));
  NVS_TRY(reset_session(session));
  return read_rc5_devinfo(session);
}

// No text and empty text are the same here, so clearing a description is not reported as a
// mismatch when the logger then returns none.
bool differs_text(const std::optional<std::string>& read, const std::string& wanted) {
  return read.value_or(std::string()) != wanted;
}

std::string on_off(bool v) { return v ? "activé" : "désactivé"; }

}  // namespace

// Gives the shortest text that reads back to the same double, with a point whatever the locale:
// 0.5 gives "0.5". The buffer is not null-terminated, hence the length taken from the end pointer.
std::string plain_number(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

// An absent key and an explicit null both leave settings and clock offset unset, which means that
// part of the device is not to be touched.
Result<Rc5Write, std::string> deserialize_rc5_write(const Json& request) {
  if (!request.is_object()) return err(invalid_type_text(request, "struct Rc5Write"));
  Rc5Write w;
  if (const Json* s = member(request, "settings"); s && !s->is_null()) {
    NVS_TRY_ASSIGN(w.settings, deserialize_settings(*s));
  }
  JsonRecordReader r(request);
  if (!r.boolean_or_default("erase", w.erase) || !r.opt_text("user_info", w.user_info) ||
      !r.opt_text("device_number", w.device_number))
    return err(r.take_error());
  if (const Json* o = member(request, "clock_timezone_offset_seconds"); o && !o->is_null()) {
    NVS_TRY_ASSIGN(w.clock_timezone_offset_seconds, read_signed(*o));
  }
  return w;
}

// A request that only sets the clock or the description needs no confirmation. Settings and erase
// both lead to the parameter frame, after which the memory is expected to be empty.
bool write_needs_confirmation(const Rc5Write& request) {
  return request.settings.has_value() || request.erase || request.device_number.has_value();
}

void to_json(Json& j, const Rc5ClockDrift& c) {
  j = Json::object();
  // An unknown drift is written as null, so both keys are present in the object.
  j["drift_before_seconds"] = c.drift_before_seconds ? Json(*c.drift_before_seconds) : Json(nullptr);
  j["drift_after_seconds"] = c.drift_after_seconds ? Json(*c.drift_after_seconds) : Json(nullptr);
}

// No offset is valid: it means the clock is left alone. Both limits are themselves accepted.
Result<void, Rc5SerialError> check_clock_offset(const std::optional<std::int64_t>& offset) {
  if (offset && (*offset > kMaxClockOffsetSeconds || *offset < -kMaxClockOffsetSeconds))
    return invalid("le décalage horaire du logger doit rester entre -86400 et 86400 secondes (demandé : " +
                   to_decimal(*offset) + " s)");
  return {};
}

// Checks run in a fixed order and the first failure is returned; nothing is sent. Texts are
// trimmed here just as write_device trims them, so what is checked is what goes out.
Result<void, Rc5SerialError> validate_write(const Rc5Write& request) {
  NVS_TRY(check_clock_offset(request.clock_timezone_offset_seconds));
  if (request.settings) {
    const Rc5Settings& s = *request.settings;
    // Both bounds are accepted. apply_settings relies on this range when it narrows the interval
    // to 32 unsigned bits.
    if (s.sample_interval_seconds < 10 || s.sample_interval_seconds > 86400)
      return invalid("l'intervalle d'enregistrement doit être compris entre 10 secondes et 24 heures (demandé : " +
                     to_decimal(s.sample_interval_seconds) + " s)");
    if (s.start_delay_half_hours > 12) return invalid("le délai de démarrage ne peut pas dépasser 6 heures");
    for (const auto& [word, value] : {std::pair{"haute", s.upper_limit_celsius}, std::pair{"basse", s.lower_limit_celsius}}) {
      // Comparisons with NaN are false, so the range test alone would let it through.
      if (!std::isfinite(value) || value < -40 || value > 90)
        return invalid(std::string("la limite ") + word + " doit être comprise entre -40 °C et 90 °C (demandée : " +
                       plain_number(value) + " °C)");
    }
    // Counted in whole tenths so that binary rounding cannot refuse an exact half degree: 8.3 and
    // 7.8 give 83 - 78 = 5 and pass, while 8.0 and 7.6 give 4 and are refused.
    if (tenths(s.upper_limit_celsius) - tenths(s.lower_limit_celsius) < 5)
      return invalid("la limite haute (" + plain_number(s.upper_limit_celsius) +
                     " °C) doit dépasser la limite basse (" + plain_number(s.lower_limit_celsius) +
                     " °C) d'au moins 0,5 °C");
    if (s.station_no == 0 || s.station_no == 255)
      return invalid("l'adresse doit être comprise entre 1 et 254 (demandée : " + to_decimal(s.station_no) + ")");
    if (s.alarm != 0 && s.alarm != 3 && s.alarm != 10)
      return invalid("l'alarme sonore ne connaît que les valeurs 0, 3 et 10 (demandée : " + to_decimal(s.alarm) + ")");
    // The tiny excess over 5 lets through a value that rounding has pushed just past the limit.
    if (!std::isfinite(s.temperature_calibration) || std::fabs(s.temperature_calibration) > 5.000000001)
      return invalid("la correction de température doit rester entre \u22125,0 °C et +5,0 °C (demandée : " +
                     plain_number(s.temperature_calibration) + " °C)");
  }
  if (request.user_info) NVS_TRY(text_rule(utf8::trim(*request.user_info), "Le champ description", 100));
  if (request.device_number) {
    const std::string_view serial = utf8::trim(*request.device_number);
    // Starting from the emptiness test refuses a serial made only of blanks, for which the loop
    // never runs.
    bool alnum = !serial.empty();
    for (char c : serial) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      alnum = alnum && ok;
    }
    if (!alnum) return invalid("le numéro de série ne peut contenir que des lettres sans accent et des chiffres");
    // After the alphanumeric test, only the length can still fail.
    NVS_TRY(text_rule(serial, "Le numéro de série", 10));
  }
  return {};
}

// Starts from the information read from the device, so fields the request does not cover go back
// as they were. Coded fields are replaced only when their meaning changes, which keeps the raw
// code the logger reported.
DevInfo apply_settings(const DevInfo& copy, const Rc5Settings& s) {
  DevInfo t = copy;
  t.sample_interval_seconds = static_cast<std::uint32_t>(s.sample_interval_seconds);
  t.upper_limit_celsius = s.upper_limit_celsius;
  t.lower_limit_celsius = s.lower_limit_celsius;
  t.station_no = s.station_no;
  t.temperature_calibration = s.temperature_calibration;
  t.alarm = s.alarm;
  // Compared once decoded: if the stored code already stands for the requested delay, it stays as
  // it is.
  if (s.start_delay_half_hours != decode_start_delay(copy.start_delay))
    t.start_delay = encode_start_delay(s.start_delay_half_hours);
  // Any code other than kButtonOn counts as off, so an unusual off code survives a request that
  // leaves the button off.
  if (s.stop_button_enabled != (copy.stop_button == kButtonOn))
    t.stop_button = s.stop_button_enabled ? kButtonOn : kButtonOff;
  if (s.key_tone_enabled != (copy.key_tone == kButtonOn)) t.key_tone = s.key_tone_enabled ? kButtonOn : kButtonOff;
  // True only when the requested unit differs from the current one. The flag and the raw unit code
  // must change together or the copy would contradict itself.
  if (s.fahrenheit != !copy.celsius) {
    t.celsius = !s.fahrenheit;
    t.unit = s.fahrenheit ? kButtonOn : kButtonOff;
  }
  return t;
}

// Carries out the write in a fixed order: read, validate, stop if needed, clock, description,
// serial, parameters, then a final read. An error part-way returns at once, and frames already
// sent are not undone.
Result<Rc5WriteResult, Rc5SerialError> write_device(Rc5Session& session, const Rc5Write& request) {
  Rc5WriteResult out;
  NVS_TRY_ASSIGN(out.before, read_rc5_devinfo(session));
  NVS_TRY(validate_write(request));
  // Each frame carries the address read at the start, even if the settings choose a new one: the
  // new address travels in the parameter frame, which is the last one sent.
  const std::uint8_t st = out.before.station_no;
  // Erasing alone also sends the parameter frame, filled with the current values.
  const bool parameters = request.settings.has_value() || request.erase;

  DevInfo working = out.before;
  // Only a parameter write needs the recording stopped; a clock or text write leaves it running.
  if (parameters && out.before.work_status.kind == WorkStatus::Kind::Running) {
    NVS_TRY_ASSIGN(working, stop_and_reread(session, st));
    if (working.work_status.kind != WorkStatus::Kind::Stopped)
      return err(Rc5SerialError::stop_not_applied(work_status_label(working.work_status)));
    out.recording_stopped = true;
  }

  if (request.clock_timezone_offset_seconds) {
    const std::int64_t offset = *request.clock_timezone_offset_seconds;
    Rc5ClockDrift drift;
    if (out.before.device_clock) drift.drift_before_seconds = whole_seconds_between(*out.before.device_clock, local_now(offset));
    NVS_TRY(reset_session(session));
    // The time is taken after the reset, since the pause it contains would otherwise make the
    // written clock late.
    const auto local = naive_from_epoch_seconds(local_now(offset).seconds);
    if (!local) return err(Rc5SerialError::invalid_setting("l'heure à écrire n'est pas une date du calendrier"));
    const auto clock = encode_datetime(*local);
    NVS_TRY(send_no_reply(session, write_frame(st, Command::Clock, clock)));
    // Set only once the frame is sent; the drift after the write is filled in from the final read.
    out.clock = drift;
  }

  std::string description, serial;
  if (request.user_info) {
    description = std::string(utf8::trim(*request.user_info));
    NVS_TRY(reset_session(session));
    NVS_TRY(send_no_reply(session, write_frame(st, Command::Description, padded_text(description, 100))));
  }
  if (request.device_number) {
    serial = std::string(utf8::trim(*request.device_number));
    NVS_TRY(reset_session(session));
    NVS_TRY(send_no_reply(session, write_frame(st, Command::SerialNumber, padded_text(serial, 10))));
  }

  // Holds what the logger is expected to report at the end, and serves both as the source of the
  // parameter frame and as the reference for the final comparison.
  DevInfo target = working;
  if (parameters) {
    if (request.settings) target = apply_settings(working, *request.settings);
    // A serial sent just before is what the logger should now report.
    if (request.device_number) target.device_number = serial;
    NVS_TRY(reset_session(session));
    NVS_TRY(send_no_reply(session, write_frame(st, Command::Parameters, parameter_payload(target))));
  }

  NVS_TRY(reset_session(session));
  NVS_TRY_ASSIGN(out.after, read_rc5_devinfo(session));

  if (parameters) {
    // Remaining records mean that the parameter write did not empty the memory, which is an error
    // and not a mere mismatch.
    if (out.after.rec_count != 0) return err(Rc5SerialError::reset_not_applied(out.after.rec_count));
  } else if (out.after.rec_count < out.before.rec_count) {
    // Without a parameter write the count may grow, as recording can go on, but it should not
    // shrink. Going from 120 to 0 is reported here.
    out.mismatches.push_back("le logger annonce " + to_decimal(out.after.rec_count) + " mesure(s) au lieu de " +
                             to_decimal(out.before.rec_count) + " : l'appareil a vidé sa mémoire");
  }
  if (out.clock) {
    const UtcInstant local = local_now(*request.clock_timezone_offset_seconds);
    // The reference time is taken afresh after the read, so the time spent on the later frames
    // does not count as drift.
    if (out.after.device_clock) out.clock->drift_after_seconds = whole_seconds_between(*out.after.device_clock, local);
    if (!out.clock->drift_after_seconds) {
      out.mismatches.emplace_back("l'heure du logger est illisible après la remise à l'heure");
    } else if (*out.clock->drift_after_seconds > 10 || *out.clock->drift_after_seconds < -10) {
      out.mismatches.push_back("l'heure n'a pas été prise en compte : le logger a encore " +
                               human_duration(*out.clock->drift_after_seconds) + " d'écart");
    }
  }
  if (request.user_info && differs_text(out.after.user_info, description))
    out.mismatches.push_back("la description lue est « " + out.after.user_info.value_or("") + " » au lieu de « " +
                             description + " »");
  if (request.device_number && differs_text(out.after.device_number, serial))
    out.mismatches.push_back("le numéro de série lu est « " + out.after.device_number.value_or("") +
                             " » au lieu de « " + serial + " »");
  // Compares with the target and not with the first read, so intended changes stay silent and only
  // values that were not taken appear.
  if (parameters)
    for (auto& line : describe_parameter_changes(target, out.after)) out.mismatches.push_back(std::move(line));
  return out;
}

// Leaving this function by any path after the opening destroys the session, which closes the port
// and frees its name.
Result<Rc5LoggerWrite, Rc5SerialError> write_logger(const std::optional<std::string>& port_name,
                                                    const Rc5Write& request) {
  NVS_TRY(validate_write(request));  // again inside the write; here before any exchange
  Rc5LoggerWrite out;
  NVS_TRY_ASSIGN(out.port_name, choose_port(port_name));
  auto session = open_session(out.port_name, kLongReplyTimeout);
  if (!session) return err(std::move(session.error()));
  NVS_TRY_ASSIGN(out.result, write_device(*session, request));
  return out;
}

// Builds one line per difference that matters to a reader, and an empty list when there is none.
// write_device passes the expected state as the first argument and the state read back as the
// second.
std::vector<std::string> describe_parameter_changes(const DevInfo& from, const DevInfo& to) {
  std::vector<std::string> lines;
  if (from.sample_interval_seconds != to.sample_interval_seconds)
    lines.push_back("cadence d'enregistrement : " + human_duration(from.sample_interval_seconds) + " → " +
                    human_duration(to.sample_interval_seconds));
  // Both limits share one line, so a change in either prints the full pair, low limit first.
  if (tenths(from.upper_limit_celsius) != tenths(to.upper_limit_celsius) ||
      tenths(from.lower_limit_celsius) != tenths(to.lower_limit_celsius))
    lines.push_back("seuils d'alarme : " + plain_number(from.lower_limit_celsius) + " / " +
                    plain_number(from.upper_limit_celsius) + " °C → " + plain_number(to.lower_limit_celsius) +
                    " / " + plain_number(to.upper_limit_celsius) + " °C");
  if (tenths(from.temperature_calibration) != tenths(to.temperature_calibration))
    lines.push_back("correction interne : " + signed_one_decimal(from.temperature_calibration) + " °C → " +
                    signed_one_decimal(to.temperature_calibration) + " °C");
  if (from.station_no != to.station_no)
    lines.push_back("adresse : " + to_decimal(from.station_no) + " → " + to_decimal(to.station_no));
  if (from.device_number != to.device_number)
    lines.push_back("numéro de série : " + from.device_number.value_or("—") + " → " + to.device_number.value_or("—"));
  if (from.celsius != to.celsius) lines.emplace_back("unité d'affichage (°C / °F)");
  // Codes are reduced to on or off before comparing, so two different off codes make no line.
  if ((from.stop_button == kButtonOn) != (to.stop_button == kButtonOn))
    lines.push_back("bouton d'arrêt : " + on_off(from.stop_button == kButtonOn) + " → " +
                    on_off(to.stop_button == kButtonOn));
  if (decode_start_delay(from.start_delay) != decode_start_delay(to.start_delay))
    lines.push_back("délai de démarrage : " + start_delay_label(decode_start_delay(from.start_delay)) + " → " +
                    start_delay_label(decode_start_delay(to.start_delay)));
  if ((from.key_tone == kButtonOn) != (to.key_tone == kButtonOn))
    lines.push_back("tonalité des boutons : " + on_off(from.key_tone == kButtonOn) + " → " +
                    on_off(to.key_tone == kButtonOn));
  if (from.alarm != to.alarm)
    lines.push_back("alarme sonore : code " + to_decimal(from.alarm) + " → code " + to_decimal(to.alarm));
  return lines;
}

std::string start_delay_label(std::uint8_t half_hours) {
  if (half_hours == 0) return "aucun";
  // Handled apart because the general form below would give "0 h 30".
  if (half_hours == 1) return "30 min";
  if (half_hours % 2 == 0) return to_decimal(half_hours / 2) + " h";
  // Integer division drops the odd half hour, which the text adds back: 5 gives 2 and prints "2 h
  // 30", while 4 takes the branch above and prints "2 h".
  return to_decimal(half_hours / 2) + " h 30";
}

}  // namespace nvs::rc5
