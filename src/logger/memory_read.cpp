/*
 * Reads a logger's stored measurements and rebuilds them as timestamped rows. `read_memory_at`
 * does the exchange in a fixed order: device information for the station, data header for the
 * count, then one request per planned page. The raw replies then go to `decode_memory`, which
 * touches no port and checks them again from the start. The logger sends temperatures without
 * times, so each instant is computed from the start, the interval and the row's position. Oddities
 * that still allow a reading become warnings; the rest are errors.
 */
#include "logger/memory_read.h"

#include <cstdio>

#include "core/helpers.h"
#include "core/utf8.h"
#include "logger/discovery.h"

namespace nvs::rc5 {

namespace {

// The last instant whose text keeps a four-digit year.
constexpr std::int64_t kLastWritableSecond = 253402300799;  // 9999-12-31T23:59:59

// The separator sits at index 10, just after a date such as 2024-05-01; the size test guards that
// access.
std::string spaced(NaiveDateTime t) {
  std::string s = format_naive_datetime(t);
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  return s;
}

// Four characters hold two digits and the terminator. Bytes are separated by one blank: 07 E8 05.
std::string raw_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(bytes[i]));
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

}  // namespace

std::string_view read_warning_kind_name(Rc5ReadWarningKind kind) {
  switch (kind) {
    case Rc5ReadWarningKind::StillRunning: return "StillRunning";
    case Rc5ReadWarningKind::RecordCountMismatch: return "RecordCountMismatch";
    case Rc5ReadWarningKind::StartTimeMismatch: return "StartTimeMismatch";
    case Rc5ReadWarningKind::CalibrationApplied: return "CalibrationApplied";
    case Rc5ReadWarningKind::FahrenheitDisplay: return "FahrenheitDisplay";
  }
  return "";
}

void to_json(Json& j, const Rc5ReadWarning& w) {
  j = Json::object();
  j["kind"] = read_warning_kind_name(w.kind);
  j["message"] = w.message;
}

// The sign is printed for positive values too: 0.5 gives "+0.5".
std::string signed_one_decimal(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f", value);
  return buf;
}

// Pages are full except perhaps the last: one value more than two full pages gives indexes 0, 1
// and 2, the last with a count of 1. A count of zero gives no page. The reader and the decoder
// both use this plan, so they agree on where each page begins.
std::vector<std::pair<std::uint8_t, std::uint32_t>> plan_pages(std::uint16_t count) {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> pages;
  std::uint32_t left = count;
  for (std::uint32_t index = 0; left > 0; ++index) {
    const std::uint32_t n = left < kPageValues ? left : kPageValues;
    pages.emplace_back(static_cast<std::uint8_t>(index), n);
    left -= n;
  }
  return pages;
}

// The 11 bytes are the marker, the count (2), the start (7) and the sum. A start that is not a
// valid date leaves `start` empty instead of failing, because `decode_memory` has another source
// for it.
Result<DataHeader, Rc5SerialError> parse_data_header(std::span<const std::uint8_t> reply) {
  if (reply.size() != kHeaderLength)
    return err(Rc5SerialError::bad_frame("DataHeader : " + to_decimal(reply.size()) + " octets au lieu de " +
                                         to_decimal(kHeaderLength)));
  NVS_TRY(check_reply(reply, "DataHeader"));
  DataHeader h;
  h.count = static_cast<std::uint16_t>((reply[1] << 8) | reply[2]);
  h.start = decode_datetime(std::span<const std::uint8_t, 7>(reply.data() + 3, 7));
  return h;
}

// `pages` holds the page replies end to end, each still with its marker and sum. Warnings are
// gathered before the checks that can refuse the data, and reach the caller only when the decoding
// succeeds.
Result<Rc5MemoryRead, Rc5SerialError> decode_memory(std::span<const std::uint8_t> devinfo_reply,
                                                    std::span<const std::uint8_t> header_reply,
                                                    std::span<const std::uint8_t> pages) {
  Rc5MemoryRead read;
  NVS_TRY_ASSIGN(read.devinfo, parse_devinfo(devinfo_reply));
  const DevInfo& d = read.devinfo;
  if (d.model_no != kModelRc5) return err(Rc5SerialError::unsupported_model(d.model_no));
  DataHeader header;
  NVS_TRY_ASSIGN(header, parse_data_header(header_reply));
  read.header_count = header.count;
  read.header_start = header.start;

  auto warn = [&](Rc5ReadWarningKind kind, std::string message) {
    read.warnings.push_back(Rc5ReadWarning{kind, std::move(message)});
  };
  // Not fatal: the header's count is used from here on, for the page plan as for the timestamps.
  if (header.count != d.rec_count)
    warn(Rc5ReadWarningKind::RecordCountMismatch,
         "L'appareil annonce " + to_decimal(d.rec_count) + " mesure(s) dans sa fiche d'identité mais " +
             to_decimal(header.count) + " dans l'en-tête de données. C'est l'en-tête qui fait foi ici.");
  if (d.start_time && header.start && *d.start_time != *header.start)
    warn(Rc5ReadWarningKind::StartTimeMismatch,
         "Deux instants de départ différents sont annoncés (" + spaced(*d.start_time) + ", puis " +
             spaced(*header.start) +
             "). Les horodatages sont reconstruits à partir de celui de l'en-tête de données ; vérifiez-les "
             "avant d'importer.");
  if (d.work_status.kind == WorkStatus::Kind::Running)
    warn(Rc5ReadWarningKind::StillRunning,
         "Le logger enregistre encore. La dernière mesure lue peut être incomplète, et une relecture donnera "
         "un lot différent — donc une nouvelle série, que la détection de doublon ne signalera pas. Arrêtez "
         "le logger avant de relever si vous voulez un lot figé.");
  // Information only: the correction is not applied to the rows below.
  if (d.temperature_calibration != 0.0)
    warn(Rc5ReadWarningKind::CalibrationApplied,
         "Le logger applique une correction interne de " + signed_one_decimal(d.temperature_calibration) +
             " °C à ses mesures. Elle est déjà comprise dans les valeurs lues, ici comme dans un export "
             "ElitechLog — aucune correction supplémentaire n'est à saisir.");
  if (!d.celsius)
    warn(Rc5ReadWarningKind::FahrenheitDisplay,
         "Le logger est réglé en Fahrenheit. Cela ne concerne que son écran : les valeurs transmises restent "
         "en dixièmes de degré Celsius, et sont lues comme telles.");

  if (header.count == 0) return err(Rc5SerialError::no_records());
  // The device information's start serves only when the header's own does not decode.
  std::optional<NaiveDateTime> start = header.start ? header.start : d.start_time;
  if (!start) return err(Rc5SerialError::no_start_time(raw_hex(header_reply.subspan(3, 7))));
  const std::int64_t interval = d.sample_interval_seconds;
  // An interval of zero would give every row the same instant.
  if (interval < 1) return err(Rc5SerialError::no_interval());

  // Rebuilt instants must stay inside the written calendar.
  std::int64_t span = 0, last = 0;
  // The first row falls on the start itself, hence `count - 1`: three measurements every 600 s
  // span 1200 s. The count is at least 1 here. The tests run left to right, so `last` is compared
  // only after both operations succeeded without overflow.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(header.count - 1), interval, &span) ||
      __builtin_add_overflow(start->seconds, span, &last) || last > kLastWritableSecond)
    return err(Rc5SerialError::bad_frame("les horodatages reconstruits (départ " + spaced(*start) + ", " +
                                         to_decimal(header.count) + " mesures toutes les " +
                                         to_decimal(interval) + " s) dépassent l'an 9999"));

  read.rows.reserve(header.count);
  std::size_t at = 0;
  for (const auto& [index, n] : plan_pages(header.count)) {
    // Two bytes per value plus the marker and the sum: 100 values need 202 bytes. `at` only
    // advances past bytes already found present, so the subtraction below cannot wrap.
    const std::size_t need = 2 * static_cast<std::size_t>(n) + 2;
    const std::size_t left = pages.size() - at;
    if (left < need)
      return err(Rc5SerialError::bad_frame("page " + to_decimal(index) + " : " + to_decimal(left) +
                                           " octets disponibles, " + to_decimal(need) + " attendus"));
    const auto page = pages.subspan(at, need);
    NVS_TRY(check_reply(page, "DataBody"));
    for (std::uint32_t k = 0; k < n; ++k) {
      // Values start after the marker, high byte first, as signed tenths: 00 EB is 235, so 23.5
      // °C; FF 38 is -200, so -20.0 °C.
      const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>((page[1 + 2 * k] << 8) | page[2 + 2 * k]));
      // The position counts across pages, so the timestamps run on without a break from one page
      // to the next.
      const std::size_t i = read.rows.size();
      import::ParsedMeasurement row;
      row.raw_timestamp = NaiveDateTime{start->seconds + static_cast<std::int64_t>(i) * interval, 0};
      row.temperature_celsius = raw / 10.0;
      row.source_line = i + 1;
      read.rows.push_back(row);
    }
    at += need;
  }

  read.date_order.order = store::DateOrder::DayFirst;
  // The instants are computed, not parsed from text, so no row has an ambiguous day and month; all
  // are counted as ISO.
  read.date_order.iso_hits = read.rows.size();
  read.anomalies = import::detect_temperature_jumps(read.rows);
  return read;
}

Result<Rc5MemoryRead, Rc5SerialError> read_memory_at(const std::string& port_name) {
  auto opened = open_session(port_name, kLongReplyTimeout);
  if (!opened) return err(std::move(opened.error()));
  Rc5Session& session = *opened;
  Bytes devinfo_reply;
  NVS_TRY_ASSIGN(devinfo_reply, transact(session, devinfo_request(), kDevInfoLength));
  DevInfo d;
  NVS_TRY_ASSIGN(d, parse_devinfo(devinfo_reply));
  if (d.model_no != kModelRc5) return err(Rc5SerialError::unsupported_model(d.model_no));
  // The header and page requests are addressed to this station, so the device information has to
  // be read first.
  const std::uint8_t st = d.station_no;
  NVS_TRY(reset_session(session));
  Bytes header_reply;
  NVS_TRY_ASSIGN(header_reply, transact(session, read_request(st, Command::DataHeader, 0), kHeaderLength));
  DataHeader header;
  NVS_TRY_ASSIGN(header, parse_data_header(header_reply));
  // An empty logger ends here, before any page is requested.
  if (header.count == 0) return err(Rc5SerialError::no_records());
  const auto plan = plan_pages(header.count);
  Bytes pages;
  // Two bytes per value, plus a marker and a sum for each page.
  pages.reserve(2 * static_cast<std::size_t>(header.count) + 2 * plan.size());
  for (const auto& [index, n] : plan) {
    Bytes page;
    NVS_TRY_ASSIGN(page, transact(session, read_request(st, Command::DataPage, index), 2 * std::size_t{n} + 2));
    // Testing each page on arrival ends the reading at the first damaged one and names its index
    // in the message.
    NVS_TRY(check_reply(page, "page " + to_decimal(index)));
    pages.insert(pages.end(), page.begin(), page.end());
  }
  return decode_memory(devinfo_reply, header_reply, pages);
}

// The port is settled before `read_memory_at` opens its own session on it, and is returned so the
// caller knows which one was read when none was given.
Result<Rc5LoggerRead, Rc5SerialError> read_logger_memory(const std::optional<std::string>& port_name) {
  std::string port;
  NVS_TRY_ASSIGN(port, choose_port(port_name));
  Rc5LoggerRead out;
  NVS_TRY_ASSIGN(out.memory, read_memory_at(port));
  out.port_name = std::move(port);
  return out;
}

}  // namespace nvs::rc5
