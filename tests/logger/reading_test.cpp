// The kept reading: the curve, the analysis the page receives, and the CSV and TXT exports.

#include <gtest/gtest.h>

#include <cmath>

#include "logger/reading.h"
#include "logger/reading_export.h"
#include "support/csv_cells.h"

namespace nvs::testing {
namespace {

std::vector<import::ParsedMeasurement> rows_of(std::size_t n) {
  std::vector<import::ParsedMeasurement> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].raw_timestamp = NaiveDateTime{1735884000 + static_cast<std::int64_t>(i) * 300, 0};
    rows[i].temperature_celsius = static_cast<double>(i % 7) - 2.5;
    rows[i].source_line = i + 1;
  }
  return rows;
}

// Builds a reading with fixed values so that the expected texts can be written out in full. The
// host time is 2025-01-04T14:13:20 UTC; tests alter single fields afterwards to reach the edge
// cases.
rc5::Rc5Reading reading_of(std::vector<import::ParsedMeasurement> rows) {
  rc5::Rc5Reading r;
  r.reading_id = "3f0e8a4c-1c5e-4b7a-9d2e-0a1b2c3d4e5f";
  r.port_name = "COM5";
  r.host_utc_at_read = UtcInstant{1736000000, 0};
  r.memory.rows = std::move(rows);
  // Every row counts as an ISO date, so the date order holds no ambiguity of its own.
  r.memory.date_order.iso_hits = r.memory.rows.size();
  rc5::DevInfo& d = r.memory.devinfo;
  d.model_no = 50;
  d.device_number = "EL12345678";
  d.user_info = "Col Nord";
  d.sample_interval_seconds = 300;
  d.upper_limit_celsius = 30;
  d.lower_limit_celsius = -10.5;
  d.temperature_calibration = -0.5;
  d.work_status = rc5::WorkStatus::from_byte(2);
  d.device_clock = NaiveDateTime{1736000000 - 17, 300'000'000};  // 16.7 s behind
  d.firmware = 12;
  d.battery = 87;
  d.start_delay = 0x11;
  d.stop_button = 19;
  return r;
}

TEST(Rc5Curve, BucketsByCountNeverMoreThan1500) {
  struct Case {
    std::size_t rows, buckets, first_count, last_count;
  };
  // The bucket size is the row count divided by 1500, rounded up, and the last bucket takes what
  // is left. For 1501 rows that is 2 per bucket, giving 750 full ones and one of 1. For 32000 rows
  // it is 22, giving 1454 full ones (31988 rows) and a last one of 12.
  for (const Case c : {Case{1, 1, 1, 1}, Case{1500, 1500, 1, 1}, Case{1501, 751, 2, 1}, Case{32000, 1455, 22, 12}}) {
    const auto curve = rc5::build_curve(rows_of(c.rows));
    ASSERT_EQ(curve.size(), c.buckets) << c.rows;
    EXPECT_EQ(curve.front().count, c.first_count) << c.rows;
    EXPECT_EQ(curve.back().count, c.last_count) << c.rows;
  }
  EXPECT_TRUE(rc5::build_curve({}).empty());

  // With 1501 rows each bucket holds two, so rows 2 and 3 fall together in bucket 1, one missing
  // and one at 40.
  auto rows = rows_of(1501);
  rows[2].temperature_celsius = std::nan("");
  rows[3].temperature_celsius = 40;
  const auto curve = rc5::build_curve(rows);
  // A bucket takes the time of its first row even when that row has no value.
  EXPECT_EQ(curve[1].raw_timestamp, rows[2].raw_timestamp);
  EXPECT_EQ(curve[1].min_celsius, 40);  // the missing value is passed over
  EXPECT_EQ(curve[1].max_celsius, 40);
  // Unlike the minimum and maximum, the average lets the missing value through, so a gap stays
  // visible in the curve.
  EXPECT_TRUE(std::isnan(curve[1].average_celsius));
  EXPECT_DOUBLE_EQ(curve[0].average_celsius, (rows[0].temperature_celsius + rows[1].temperature_celsius) / 2);
}

TEST(Rc5Analysis, TwentySevenMembersInOrder) {
  const auto reading = reading_of(rows_of(8));
  const Json a = rc5::build_rc5_analysis(reading);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  // Comparing the keys as a list fixes their order too: adding, removing or moving a member of the
  // analysis means changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "reading_id", "port_name", "model_label", "logger_serial", "user_info", "work_status_label",
                      "sample_interval_seconds", "measurement_count", "raw_period_start", "raw_period_end",
                      "sample", "curve", "date_order", "anomalies", "jump_thresholds", "read_warnings",
                      "device_clock", "host_utc_at_read", "clock_offset_vs_utc_seconds", "upper_limit_celsius",
                      "lower_limit_celsius", "temperature_calibration", "settings", "firmware_label",
                      "battery_percent", "work_status", "logger_start_time", "anomaly_count"}));
  EXPECT_EQ(a["model_label"], "RC-5");
  EXPECT_EQ(a["work_status_label"], "arrêté");
  EXPECT_EQ(a["measurement_count"], 8);
  EXPECT_EQ(a["raw_period_start"], "2025-01-03T06:00:00");
  // Eight rows span seven intervals of 300 s, hence 35 minutes.
  EXPECT_EQ(a["raw_period_end"], "2025-01-03T06:35:00");
  // The sample is the first five rows only, while the curve has one bucket per row at this size.
  EXPECT_EQ(a["sample"].size(), 5u);
  EXPECT_EQ(a["sample"][4]["source_line"], 5);
  EXPECT_EQ(a["curve"].size(), 8u);
  EXPECT_EQ(a["jump_thresholds"], Json::parse(R"({"min_delta_c":3.0,"max_gap_seconds":1200})"));
  EXPECT_EQ(a["device_clock"], "2025-01-04T14:13:03.300");
  EXPECT_EQ(a["host_utc_at_read"], "2025-01-04T14:13:20Z");
  // The clock is 16.7 s behind, and the fraction is cut toward zero: rounding to the nearest or
  // rounding down would both give -17.
  EXPECT_EQ(a["clock_offset_vs_utc_seconds"], -16);
  EXPECT_EQ(a["settings"]["start_delay_half_hours"], 3);
  EXPECT_EQ(a["settings"]["stop_button_enabled"], true);
  EXPECT_EQ(a["firmware_label"], "V1.2");
  EXPECT_EQ(a["battery_percent"], 87);
  EXPECT_EQ(a["work_status"], "Stopped");
  EXPECT_TRUE(a["logger_start_time"].is_null());

  // Each field is now absent or outside what the analysis accepts. Battery 101 and firmware 0
  // become null instead of a misleading figure, while status 7 keeps its raw number inside an
  // object. Without a device clock there is no offset to compute, so both are null.
  auto odd = reading_of(rows_of(1));
  odd.memory.devinfo.start_delay = 0x70;
  odd.memory.devinfo.battery = 101;
  odd.memory.devinfo.firmware = 0;
  odd.memory.devinfo.work_status = rc5::WorkStatus::from_byte(7);
  odd.memory.devinfo.device_clock.reset();
  odd.memory.devinfo.device_number.reset();
  const Json b = rc5::build_rc5_analysis(odd);
  EXPECT_EQ(b["settings"]["start_delay_half_hours"], 0);
  EXPECT_TRUE(b["battery_percent"].is_null());
  EXPECT_TRUE(b["firmware_label"].is_null());
  EXPECT_EQ(b["work_status"], Json::parse(R"({"Unknown":7})"));
  EXPECT_TRUE(b["device_clock"].is_null());
  EXPECT_TRUE(b["clock_offset_vs_utc_seconds"].is_null());
  EXPECT_TRUE(b["logger_serial"].is_null());
  // A single row is both the start and the end of the period.
  EXPECT_EQ(b["raw_period_start"], b["raw_period_end"]);
}

TEST(Rc5Export, CsvAndTxtFiles) {
  auto reading = reading_of(rows_of(2));
  // Two decimals on purpose: both files must show 12,3, one decimal with a decimal comma.
  reading.memory.rows[1].temperature_celsius = 12.34;
  // The day is passed in, so the suggested names do not depend on when the test runs.
  const CivilDate day{2025, 1, 31};
  auto csv = rc5::build_rc5_export_document(reading, "csv", day);
  ASSERT_TRUE(csv.ok());
  EXPECT_EQ(csv->suggested_name, "RC5_EL12345678_2025-01-31.csv");
  // The CSV opens with a UTF-8 byte order mark, ends its lines with CRLF and keeps the T in
  // timestamps. The TXT below has no mark, uses plain line feeds, puts a space in the timestamps
  // and adds the alarm limits, the calibration and the row count.
  EXPECT_EQ(csv->content,
            "\xEF\xBB\xBF# Logger RC-5 lu sur COM5\r\n"
            "# Numero de serie (transmis, tronque a 10 caracteres) : EL12345678\r\n"
            "# Etat : arrêté\r\n"
            "# Cadence : 300 s\r\n"
            "# Horloge du logger a la lecture : 2025-01-04 14:13:03.300\r\n"
            "# Horodatages : heure BRUTE du logger, sans fuseau ni correction de derive.\r\n"
            "Horodatage_brut_logger;Temperature_C\r\n"
            "2025-01-03T06:00:00;-2,5\r\n"
            "2025-01-03T06:05:00;12,3\r\n");
  auto txt = rc5::build_rc5_export_document(reading, "txt", day);
  ASSERT_TRUE(txt.ok());
  EXPECT_EQ(txt->suggested_name, "RC5_EL12345678_2025-01-31.txt");
  EXPECT_EQ(txt->content,
            "Logger RC-5 — lu sur COM5\n"
            "Numéro de série (transmis, tronqué à 10 caractères) : EL12345678\n"
            "État : arrêté\n"
            "Cadence : 300 s\n"
            "Seuils d'alarme : -10,5 °C / 30,0 °C\n"
            "Correction interne appliquée par l'appareil : -0,5 °C\n"
            "Mesures : 2\n"
            "\n"
            "Horodatages : heure BRUTE du logger, sans fuseau ni correction de dérive.\n"
            "\n"
            "Horodatage brut\tTempérature (°C)\n"
            "2025-01-03 06:00:00\t-2,5\n"
            "2025-01-03 06:05:00\t12,3\n");

  // No serial, no clock; a serial of symbols only.
  reading.memory.devinfo.device_number.reset();
  reading.memory.devinfo.device_clock.reset();
  csv = rc5::build_rc5_export_document(reading, "csv", day);
  // An absent serial gives the word logger in the file name. A serial made of symbols leaves no
  // usable character and gives point instead, so the two cases stay distinct.
  EXPECT_EQ(csv->suggested_name, "RC5_logger_2025-01-31.csv");
  EXPECT_NE(csv->content.find(": inconnu\r\n"), std::string::npos);
  EXPECT_NE(csv->content.find("# Horloge du logger a la lecture : inconnue\r\n"), std::string::npos);
  reading.memory.devinfo.device_number = "-#-";
  EXPECT_EQ(rc5::rc5_export_name(reading, day, "txt"), "RC5_point_2025-01-31.txt");

  for (const char* format : {"CSV", "csv ", "xlsx"}) {
    auto refused = rc5::build_rc5_export_document(reading, format, day);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), std::string("Format d'export inconnu pour un logger : « ") + format +
                                             " ». Attendu « csv » ou « txt ».");
  }
}

TEST(Rc5Export, OutsideTextsStayOnTheirHeaderLine) {
  // The device number comes from the logger and the port name from the system: read back as a
  // spreadsheet reads the file, neither opens another cell or another line.
  auto reading = reading_of(rows_of(1));
  // The port name carries both separators, the tab of the TXT and the semicolon of the CSV; the
  // device number adds a line break and a formula sign.
  reading.port_name = "/dev/ttyUSB0\t;x";
  reading.memory.devinfo.device_number = "E;=1+1\r\n@x";
  const CivilDate day{2025, 1, 31};
  const auto csv = read_csv_cells(rc5::build_rc5_export_document(reading, "csv", day)->content, ';');
  // Seven heading lines and one row: the line break inside the serial must not add a ninth. In the
  // CSV the texts come back unchanged, each as the single cell of its line.
  ASSERT_EQ(csv.size(), 8u);
  EXPECT_EQ(csv[0], std::vector<std::string>{"# Logger RC-5 lu sur /dev/ttyUSB0\t;x"});
  EXPECT_EQ(csv[1], std::vector<std::string>{"# Numero de serie (transmis, tronque a 10 caracteres) : E;=1+1\r\n@x"});
  EXPECT_EQ(csv[7], (std::vector<std::string>{"2025-01-03T06:00:00", "-2,5"}));
  const auto txt = read_csv_cells(rc5::build_rc5_export_document(reading, "txt", day)->content, '\t', false);
  // Eleven heading lines, the two blank ones included, and one row. The TXT replaces each tab,
  // carriage return and line feed with a space, so the CRLF in the serial becomes two spaces; the
  // semicolon stays, as it separates nothing here.
  ASSERT_EQ(txt.size(), 12u);
  EXPECT_EQ(txt[0], std::vector<std::string>{"Logger RC-5 — lu sur /dev/ttyUSB0 ;x"});
  EXPECT_EQ(txt[1], std::vector<std::string>{"Numéro de série (transmis, tronqué à 10 caractères) : E;=1+1  @x"});
  EXPECT_EQ(txt[11], (std::vector<std::string>{"2025-01-03 06:00:00", "-2,5"}));
}

}  // namespace
}  // namespace nvs::testing
