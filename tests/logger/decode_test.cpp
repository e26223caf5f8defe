// The pure memory decoding, the page plan, and the clock comparison.

#include <gtest/gtest.h>

#include "fakes/rc5_sim.h"
#include "logger/clock_check.h"
#include "logger/memory_read.h"

namespace nvs::rc5 {
namespace {

// Overwrites the last byte with frame_sum of all the bytes before it, so the caller leaves one
// spare byte at the end. An empty vector is not allowed: back() and size() - 1 need at least one
// byte.
Bytes with_sum(Bytes b) {
  b.back() = frame_sum(std::span<const std::uint8_t>(b).first(b.size() - 1));
  return b;
}

// The data header has 11 bytes: 0x55, the record count high byte first, seven start bytes at 3 to
// 9, then the sum. A count of 1001 is 0x03E9 and is stored as 03 E9.
Bytes header(std::uint16_t count, std::array<std::uint8_t, 7> start) {
  Bytes b(11, 0);
  b[0] = 0x55;
  b[1] = static_cast<std::uint8_t>(count >> 8);
  b[2] = static_cast<std::uint8_t>(count);
  std::copy(start.begin(), start.end(), b.begin() + 3);
  return with_sum(b);
}

// Cuts the values into pages of 500, the same split as plan_pages. A page of n values takes 2 * n
// + 2 bytes, for the marker and the sum: 500 values make 1002 bytes, 2 values make 6. An empty
// list gives no page at all.
Bytes pages_of(const std::vector<std::int16_t>& values) {
  Bytes all;
  for (std::size_t from = 0; from < values.size(); from += 500) {
    const std::size_t n = std::min<std::size_t>(500, values.size() - from);
    Bytes page(2 * n + 2, 0);
    page[0] = 0x55;
    for (std::size_t k = 0; k < n; ++k) {
      // The value becomes unsigned before the shift so that a negative temperature gives its two's
      // complement bytes: -100 is 0xFF9C, stored as FF 9C.
      page[1 + 2 * k] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(values[from + k]) >> 8);
      page[2 + 2 * k] = static_cast<std::uint8_t>(values[from + k]);
    }
    page = with_sum(page);
    all.insert(all.end(), page.begin(), page.end());
  }
  return all;
}

// 2025-01-03 06:00:00: the year is 0x07E9, high byte first, then month, day, hour, minute and
// second.
constexpr std::array<std::uint8_t, 7> kJan3{0x07, 0xE9, 1, 3, 6, 0, 0};

// One logger memory in three parts that tests can set against each other: the identity reply from
// `device` and `faults`, the header from `count` and `start`, the pages from `values`. `count` is
// not derived from `values`, so a test that changes the number of values must change both, unless
// it wants them to disagree. Values are tenths of a degree.
struct Memory {
  fakes::Rc5SimDevice device;
  fakes::Rc5SimFaults faults;
  std::uint16_t count = 2;
  std::array<std::uint8_t, 7> start = kJan3;
  std::vector<std::int16_t> values{123, -100};

  Result<Rc5MemoryRead, Rc5SerialError> decode() {
    // The identity reply then announces as many records as the pages hold, which leaves `count` as
    // the only number that can differ.
    device.records = values;
    device.records.resize(device.records.size());
    return decode_memory(fakes::sim_devinfo_reply(device, faults), header(count, start), pages_of(values));
  }
};

TEST(Rc5Decode, PagePlan) {
  using Plan = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
  // Each pair is a page number and its record count. No records means no page to request, not one
  // empty page.
  EXPECT_EQ(plan_pages(0), Plan{});
  EXPECT_EQ(plan_pages(500), (Plan{{0, 500}}));
  EXPECT_EQ(plan_pages(1001), (Plan{{0, 500}, {1, 500}, {2, 1}}));
  // The header count has 16 bits, so 65535 is its largest value: 131 full pages hold 65500 records
  // and page 131, the last, holds the other 35. The page number therefore still fits in one byte.
  EXPECT_EQ(plan_pages(65535).size(), 132u);
  EXPECT_EQ(plan_pages(65535).back(), (std::pair<std::uint8_t, std::uint32_t>{131, 35}));
}

TEST(Rc5Decode, RowsFollowTheHeaderStartAndInterval) {
  Memory m;
  auto read = m.decode();
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->rows.size(), 2u);
  EXPECT_EQ(format_naive_datetime(read->rows[0].raw_timestamp), "2025-01-03T06:00:00");
  EXPECT_DOUBLE_EQ(read->rows[0].temperature_celsius, 12.3);
  EXPECT_EQ(read->rows[0].source_line, 1u);
  // Row k lies k intervals after the start. The simulated device records every 300 s, which puts
  // the second row at 06:05.
  EXPECT_EQ(format_naive_datetime(read->rows[1].raw_timestamp), "2025-01-03T06:05:00");
  EXPECT_DOUBLE_EQ(read->rows[1].temperature_celsius, -10.0);
  EXPECT_FALSE(read->rows[1].humidity_percent);
  EXPECT_EQ(read->date_order.iso_hits, 2u);
  EXPECT_EQ(read->header_count, 2u);
  EXPECT_TRUE(read->warnings.empty());
  // 12.3 then -10.0 five minutes later is a jump.
  ASSERT_EQ(read->anomalies.first.size(), 1u);
  EXPECT_EQ(read->anomalies.first[0].source_line, 2u);
}

TEST(Rc5Decode, StartInstantChoiceAndMismatch) {
  Memory invalid_header;
  // Month 0 and day 0 make no date, so the start comes from the identity reply instead. With only
  // one readable start there is nothing to compare, hence no warning.
  invalid_header.start = {0x07, 0xE9, 0, 0, 0, 0, 0};
  auto r = invalid_header.decode();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(format_naive_datetime(r->rows[0].raw_timestamp), "2025-01-03T06:00:00");
  EXPECT_TRUE(r->warnings.empty());

  Memory one_second_off;
  // One second of difference is enough for the warning. The rows follow the header, and the
  // message gives the identity's instant first, then the header's.
  one_second_off.start = {0x07, 0xE9, 1, 3, 6, 0, 1};
  r = one_second_off.decode();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(format_naive_datetime(r->rows[0].raw_timestamp), "2025-01-03T06:00:01");
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].kind, Rc5ReadWarningKind::StartTimeMismatch);
  EXPECT_EQ(r->warnings[0].message,
            "Deux instants de départ différents sont annoncés (2025-01-03 06:00:00, puis 2025-01-03 06:00:01). "
            "Les horodatages sont reconstruits à partir de celui de l'en-tête de données ; vérifiez-les avant "
            "d'importer.");

  Memory neither;
  // With the identity's start spoiled as well, no instant is left to count from, and the read
  // fails instead of inventing timestamps. The error quotes the raw header bytes set below.
  neither.faults.bad_start_time = true;
  neither.start = {0x07, 0xE9, 0, 0, 0, 0, 0};
  r = neither.decode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Rc5ErrorKind::NoStartTime);
  EXPECT_NE(r.error().text().find("(07 E9 00 00 00 00 00)"), std::string::npos);
}

TEST(Rc5Decode, WarningsComeInTheirFixedOrder) {
  Memory m;
  m.device.work_status = 1;
  m.device.calibration_tenths = -5;
  m.device.unit = 19;
  // An hour before the header's start, which brings the StartTimeMismatch warning. The three
  // settings above bring the running, calibration and Fahrenheit ones.
  m.device.start_time = {0x07, 0xE9, 1, 3, 5, 0, 0};
  m.count = 3;
  m.values = {100, 101, 102};
  // The device announces 3 records, the header 3 as well: count mismatch comes from a shorter memory.
  auto r = decode_memory(
      [&] {
        // The shorter record list goes into a copy, so only the identity reply says 2 while the
        // header and the pages both hold 3.
        auto d = m.device;
        d.records = {1, 2};
        return fakes::sim_devinfo_reply(d, {});
      }(),
      header(3, kJan3), pages_of(m.values));
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<Rc5ReadWarningKind> kinds;
  for (const auto& w : r->warnings) kinds.push_back(w.kind);
  // The whole list is compared, so a new warning or a changed order fails here. The index lookups
  // further down rely on this order too.
  EXPECT_EQ(kinds, (std::vector<Rc5ReadWarningKind>{
                       Rc5ReadWarningKind::RecordCountMismatch, Rc5ReadWarningKind::StartTimeMismatch,
                       Rc5ReadWarningKind::StillRunning, Rc5ReadWarningKind::CalibrationApplied,
                       Rc5ReadWarningKind::FahrenheitDisplay}));
  EXPECT_EQ(r->warnings[0].message,
            "L'appareil annonce 2 mesure(s) dans sa fiche d'identité mais 3 dans l'en-tête de données. C'est "
            "l'en-tête qui fait foi ici.");
  EXPECT_NE(r->warnings[3].message.find("correction interne de -0.5 °C"), std::string::npos);
  // The header's count decides: three rows are decoded although the identity announced two.
  EXPECT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(Json(r->warnings[2]).dump().substr(0, 32), R"({"kind":"StillRunning","message")");
}

TEST(Rc5Decode, ReadErrors) {
  Memory none;
  // A memory without records is an error of its own, not a successful read with no rows.
  none.count = 0;
  none.values = {};
  auto r = none.decode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Rc5ErrorKind::NoRecords);

  Memory zero;
  // With an interval of zero every row would carry the start instant, so the read is refused.
  zero.faults.zero_interval = true;
  r = zero.decode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "Le logger annonce un intervalle d'enregistrement nul : les horodatages ne peuvent pas être "
            "reconstruits.");

  Memory model;
  model.device.model_no = 0x2A;
  r = model.decode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Rc5ErrorKind::UnsupportedModel);

  Memory short_pages;
  short_pages.count = 3;  // the pages hold only two values
  r = short_pages.decode();
  ASSERT_FALSE(r.ok());
  // Three announced records need 2 * 3 + 2 = 8 bytes in page 0, while the two values supplied make
  // only 6.
  EXPECT_NE(r.error().text().find("page 0 : 6 octets disponibles, 8 attendus"), std::string::npos);
}

TEST(Rc5Decode, InstantsLeavingTheCalendarFailTheRead) {
  Memory far;
  far.start = {0x27, 0x0F, 12, 31, 23, 0, 0};  // 9999-12-31 23:00
  // With one hour between records, the second row would fall on 10000-01-01 00:00, past the last
  // year allowed.
  far.device.interval_seconds = 3600;
  far.device.start_time = far.start;
  auto r = far.decode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Rc5ErrorKind::BadFrame);
  EXPECT_NE(r.error().text().find("dépassent l'an 9999"), std::string::npos);
  // The same start with a single record passes, since its only row stays at 23:00 on the last day.
  // It is the computed instants that count, not how late the start is.
  far.values = {5};
  far.count = 1;
  EXPECT_TRUE(far.decode().ok());
}

// `device_hms` is the logger's time on 2025-01-10, `zone` the seconds its clock is meant to be
// ahead of UTC, and `drift` what remains. For 13:00:40 against 12:00:00 UTC with a zone of 3600,
// the offset is 3640 and the drift 40.
struct ClockCase {
  std::array<int, 3> device_hms;
  std::int64_t zone;
  std::int64_t drift;
  ClockSeverity severity;
  std::string message_part;
};

TEST(Rc5Clock, SeveritiesAndTexts) {
  const UtcInstant host{*parse_utc_rfc3339("2025-01-10T12:00:00Z")};
  const auto device = [](int h, int m, int s) {
    return parse_naive_datetime("2025-01-10T00:00:00")->seconds + h * 3600 + m * 60 + s;
  };
  // The cases sit on both sides of each limit: 60 s is still Aligned and 61 s Notable, 900 s still
  // Notable and 901 s Severe. The size of the drift counts, not its sign, as -1200 s is Severe
  // too.
  for (const ClockCase& c : std::vector<ClockCase>{
           {{13, 0, 40}, 3600, 40, ClockSeverity::Aligned,
            "Horloge du logger conforme : 40 s d'écart avec le PC, une fois le fuseau retiré. Rien à corriger."},
           {{13, 2, 5}, 3600, 125, ClockSeverity::Notable,
            "Le logger a 2 min 5 s de avance sur l'heure de référence. Ses horodatages sont décalés d'autant ; "
            "la correction est appliquée à l'import (dérive +125 s), les mesures déjà en base ne bougent pas."},
           {{11, 40, 0}, 0, -1200, ClockSeverity::Severe, "20 min de retard"},
           {{12, 1, 0}, 0, 60, ClockSeverity::Aligned, "1 min d'écart"},
           {{12, 1, 1}, 0, 61, ClockSeverity::Notable, "(dérive +61 s)"},
           {{12, 15, 0}, 0, 900, ClockSeverity::Notable, "15 min de avance"},
           {{12, 15, 1}, 0, 901, ClockSeverity::Severe, "faux de +901 s."}}) {
    const auto check = compare_clock(NaiveDateTime{device(c.device_hms[0], c.device_hms[1], c.device_hms[2]), 0},
                                     host, c.zone);
    EXPECT_EQ(check.drift_seconds, c.drift);
    EXPECT_EQ(check.severity, c.severity);
    // The suggested offset is what brings the logger's time back to UTC, so it undoes drift and
    // zone together: -(40 + 3600) = -3640 in the first case.
    EXPECT_EQ(check.suggested_clock_offset_seconds, -(c.drift + c.zone));
    EXPECT_NE(check.message.find(c.message_part), std::string::npos) << check.message;
  }
  const auto severe = compare_clock(NaiveDateTime{device(11, 40, 0), 0}, host, 0);
  EXPECT_NE(severe.message.find("faux de -1200 s."), std::string::npos);

  // A device 0.4 s behind counts as 0 s.
  const auto sub = compare_clock(NaiveDateTime{device(12, 0, 0), 0}, UtcInstant{host.seconds, 400000000}, 0);
  EXPECT_EQ(sub.offset_vs_utc_seconds, 0);

  // Without a device time the three figures stay empty and become null in the JSON, but the host's
  // time is still reported.
  const auto unreadable = compare_clock(std::nullopt, host, 3600);
  EXPECT_EQ(unreadable.severity, ClockSeverity::Unreadable);
  EXPECT_FALSE(unreadable.offset_vs_utc_seconds || unreadable.drift_seconds ||
               unreadable.suggested_clock_offset_seconds);
  const Json j = unreadable;
  EXPECT_EQ(j["severity"], "unreadable");
  EXPECT_TRUE(j["drift_seconds"].is_null());
  EXPECT_EQ(j["host_utc"], "2025-01-10T12:00:00Z");

  // A zone that overflows the subtraction is not a number to show.
  EXPECT_EQ(compare_clock(NaiveDateTime{device(12, 0, 0), 0}, host, INT64_MIN).severity, ClockSeverity::Unreadable);
}

TEST(Rc5Clock, HumanDuration) {
  // At most two units are shown and zero parts are left out. From one hour up the seconds are
  // dropped, not rounded: 3659 s is "1 h" and 7325 s is "2 h 2 min". The sign is dropped too, so
  // the caller has to say ahead or behind.
  for (const auto& [s, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {59, "59 s"}, {60, "1 min"}, {61, "1 min 1 s"}, {3600, "1 h"}, {3659, "1 h"}, {3660, "1 h 1 min"},
           {7325, "2 h 2 min"}, {-125, "2 min 5 s"}})
    EXPECT_EQ(human_duration(s), text) << s;
}

}  // namespace
}  // namespace nvs::rc5
