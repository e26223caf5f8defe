/*
 * Measures how far the logger's clock is from a given host time, grades the gap and words it in
 * French. check_logger_clock picks a port, reads the device information in a short session and
 * passes the device time to compare_clock, which does the arithmetic and needs no hardware. The
 * offset is the device time minus UTC; taking off the time zone leaves the drift, and the drift
 * alone decides the severity. Arithmetic that could leave the 64-bit range is checked and ends in
 * the Unreadable grade.
 */
#include "logger/clock_check.h"

#include "core/helpers.h"
#include "logger/discovery.h"

namespace nvs::rc5 {

namespace {

// The plus is added above zero only: 75 gives "+75" and 0 gives "0".
std::string signed_seconds(std::int64_t v) { return (v > 0 ? "+" : "") + to_decimal(v); }

// Negating the smallest int64 would overflow, so 1 is added before the sign change and again after
// the cast: -5 becomes 4, then 5.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}

}  // namespace

std::string_view clock_severity_name(ClockSeverity s) {
  switch (s) {
    case ClockSeverity::Aligned: return "aligned";
    case ClockSeverity::Notable: return "notable";
    case ClockSeverity::Severe: return "severe";
    case ClockSeverity::Unreadable: return "unreadable";
  }
  return "";
}

void to_json(Json& j, const Rc5ClockCheck& c) {
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  j = Json::object();
  j["device_clock"] = c.device_clock ? Json(format_naive_datetime(*c.device_clock)) : Json(nullptr);
  j["host_utc"] = format_utc_rfc3339(c.host_utc);
  j["timezone_offset_seconds"] = c.timezone_offset_seconds;
  j["offset_vs_utc_seconds"] = opt(c.offset_vs_utc_seconds);
  j["drift_seconds"] = opt(c.drift_seconds);
  j["severity"] = clock_severity_name(c.severity);
  j["suggested_clock_offset_seconds"] = opt(c.suggested_clock_offset_seconds);
  j["message"] = c.message;
}

// Subtracts seconds and nanoseconds apart, then corrects. For 10.2 s minus 5.5 s the whole part is
// 5 and the fraction negative, so the result is 4, the truncated 4.7; the reverse gives -4.
std::optional<std::int64_t> whole_seconds_between(NaiveDateTime a, UtcInstant b) {
  std::int64_t whole = 0;
  if (__builtin_sub_overflow(a.seconds, b.seconds, &whole)) return std::nullopt;
  const std::int64_t nanos = static_cast<std::int64_t>(a.nanos) - static_cast<std::int64_t>(b.nanos);
  // A fraction of the other sign moves the whole part one second toward zero.
  if (whole > 0 && nanos < 0) return whole - 1;
  if (whole < 0 && nanos > 0) return whole + 1;
  return whole;
}

// From one hour up the seconds are dropped: 3661 gives "1 h 1 min" and 3659 gives "1 h".
std::string human_duration(std::int64_t seconds) {
  const std::uint64_t s = magnitude(seconds);
  if (s < 60) return to_decimal(s) + " s";
  if (s < 3600) {
    const std::uint64_t m = s / 60, r = s % 60;
    return r == 0 ? to_decimal(m) + " min" : to_decimal(m) + " min " + to_decimal(r) + " s";
  }
  const std::uint64_t h = s / 3600, rest = s - 3600 * h;
  return rest >= 60 ? to_decimal(h) + " h " + to_decimal(rest / 60) + " min" : to_decimal(h) + " h";
}

Rc5ClockCheck compare_clock(const std::optional<NaiveDateTime>& device_clock, UtcInstant host_utc,
                            std::int64_t timezone_offset_seconds) {
  Rc5ClockCheck c;
  c.device_clock = device_clock;
  c.host_utc = host_utc;
  c.timezone_offset_seconds = timezone_offset_seconds;
  std::optional<std::int64_t> offset;
  std::int64_t drift = 0, suggested = 0;
  if (device_clock) offset = whole_seconds_between(*device_clock, host_utc);
  // The order matters: *offset is read only once it is known to exist. The results go into c after
  // all three checks, so they are set together or not at all.
  if (!offset || __builtin_sub_overflow(*offset, timezone_offset_seconds, &drift) ||
      __builtin_sub_overflow(std::int64_t{0}, *offset, &suggested)) {
    c.severity = ClockSeverity::Unreadable;
    c.message =
        "Le logger n'a pas livré d'heure exploitable : impossible de vérifier son horloge. Les horodatages "
        "restent corrigeables à l'import, mais il faudra saisir la dérive à la main.";
    return c;
  }
  c.offset_vs_utc_seconds = offset;
  c.drift_seconds = drift;
  // Cancels the whole offset, time zone included. A device 7290 s ahead of UTC in a zone of 7200 s
  // has a drift of 90 but a suggested offset of -7290.
  c.suggested_clock_offset_seconds = suggested;
  const std::uint64_t d = magnitude(drift);
  const std::string duration = human_duration(drift);
  const std::string way = drift > 0 ? "avance" : "retard";
  // Both limits are inclusive and ignore direction: 60 s is Aligned, 61 s and 900 s are Notable,
  // 901 s is Severe.
  if (d <= 60) {
    c.severity = ClockSeverity::Aligned;
    c.message = "Horloge du logger conforme : " + duration + " d'écart avec le PC, une fois le fuseau retiré. "
                "Rien à corriger.";
  } else if (d <= 900) {
    c.severity = ClockSeverity::Notable;
    c.message = "Le logger a " + duration + " de " + way +
                " sur l'heure de référence. Ses horodatages sont décalés d'autant ; la correction est appliquée "
                "à l'import (dérive " + signed_seconds(drift) + " s), les mesures déjà en base ne bougent pas.";
  } else {
    c.severity = ClockSeverity::Severe;
    c.message = "Le logger a " + duration + " de " + way +
                " sur l'heure de référence — c'est beaucoup. Vérifiez le fuseau choisi avant de conclure : un "
                "logger réglé sur une autre heure locale que celle sélectionnée donne exactement ce résultat. "
                "Si le fuseau est bon, l'horloge a réellement dérivé et tous ses horodatages sont faux de " +
                signed_seconds(drift) + " s.";
  }
  return c;
}

// The caller supplies host_utc; no clock is read here. choose_port returns just a name, so the
// device information is read here even when discovery has already identified the logger.
Result<Rc5ClockReading, Rc5SerialError> check_logger_clock(const std::optional<std::string>& port_name,
                                                           std::int64_t timezone_offset_seconds,
                                                           UtcInstant host_utc) {
  Rc5ClockReading out;
  NVS_TRY_ASSIGN(out.port_name, choose_port(port_name));
  {
    // The block ends the session's lifetime before the comparison, which needs only the data
    // already copied into out.
    auto session = open_session(out.port_name, kShortReplyTimeout);
    if (!session) return err(std::move(session.error()));
    NVS_TRY_ASSIGN(out.devinfo, read_rc5_devinfo(*session));
  }
  out.check = compare_clock(out.devinfo.device_clock, host_utc, timezone_offset_seconds);
  return out;
}

}  // namespace nvs::rc5
