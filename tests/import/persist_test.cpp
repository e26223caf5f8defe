/*
 * Sends parsed rows through persist_import and checks both the outcome it returns and what the
 * database then holds. The fixture supplies the database with a point "pt", and run() fixes the
 * source type, serial number and interval, so a test varies only the request and the rows. An
 * outcome carries either a report or a duplicate suspicion, and a test settles which before
 * reading it. Stored values are read back as text through SQL, which is why counts are compared
 * with strings.
 */
#include "import/persist.h"

#include <gtest/gtest.h>

#include "import_fixture.h"

namespace nvs::import {
namespace {

using testing::common_for;
using testing::ImportDb;
using testing::minute_rows;
using testing::parsed_row;

class PersistImport : public ImportDb {
 protected:
  // The rows are taken by value and moved on, so a caller hands over its ParsedImport and must not
  // read it afterwards.
  Result<ImportOutcome, AppError> run(const ImportCommon& common, ParsedImport parsed,
                                      std::optional<DetectedLayout> layout = std::nullopt) {
    return persist_import(*db_, common, store::SourceType::ElitechImport, std::move(parsed),
                          std::string("EL-1"), 60, std::move(layout));
  }
  std::string series_count() { return scalar("SELECT count(*) FROM logger_series"); }
};

TEST_F(PersistImport, ChecksRunInOrderAndStoreNothing) {
  struct Case {
    const char* point;
    const char* role;
    std::size_t rows;
    AppErrorCase expected;
    const char* text_start;
  };
  // The first case breaks three rules at once and gets the complaint about the point. The later
  // ones remove one fault at a time, which shows the order: point, role, rows. " Primary " gets
  // past the role check, so blanks around a role do not matter.
  const Case cases[] = {
      {"missing", "nonsense", 0, AppErrorCase::NotFound, "Point introuvable (identifiant missing)"},
      {"pt", "primary", 0, AppErrorCase::Validation, "Rôle de série inconnu : "},
      {"pt", " Primary ", 0, AppErrorCase::Other, "Aucune mesure exploitable : rien n'a été enregistré."},
  };
  for (const auto& c : cases) {
    auto r = run(common_for(c.point, c.role), minute_rows(c.rows));
    ASSERT_FALSE(r.ok()) << c.point << " " << c.role;
    EXPECT_EQ(r.error().which(), c.expected) << r.error().display();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().display().rfind(c.text_start, 0), 0u) << r.error().display();
  }
  EXPECT_EQ(series_count(), "0");
}

TEST_F(PersistImport, RepeatedInstantsClockOffsetAndReport) {
  ParsedImport p = minute_rows(10);
  p.rows[5].raw_timestamp = p.rows[4].raw_timestamp;       // the second row of an instant is skipped
  p.rows[0] = parsed_row("2024-01-15T07:30:00", 10.0, 1);  // a jump to the next row, 60 s later
  // Row 0 keeps the time just given to it while the others move 90 minutes together, so rows 4 and
  // 5 still share their instant.
  for (std::size_t i = 0; i < 10; ++i) p.rows[i].raw_timestamp.seconds += (i == 0 ? 0 : 5400);
  // Conflicting evidence about the date order has to surface as date_format_uncertain, in the
  // report and in the stored series.
  p.date_order.conflicting = true;
  ImportCommon c = common_for("pt", "Backup");
  // The offset is added to the raw time to get UTC: 07:30 on the logger becomes 06:30Z.
  c.clock_offset_seconds = -3600;
  c.file_name = " a.csv ";
  // A label of blanks only is stored as NULL, while the file name keeps its surrounding spaces.
  c.label = "   ";
  auto r = run(c, std::move(p));
  ASSERT_TRUE(r.ok()) << r.error().display();
  const ImportReport& rep = *r->report();
  EXPECT_EQ(rep.imported_count, 9u);
  EXPECT_EQ(rep.duplicate_count, 1u);
  // The statistics cover the ten parsed rows, the repeated one included, although only nine are
  // stored.
  EXPECT_EQ(rep.stats.measurement_count, 10u);
  EXPECT_EQ(format_utc_rfc3339(*rep.period_start_utc), "2024-01-15T06:30:00Z");
  ASSERT_EQ(rep.anomalies.first.size(), 1u);
  // Anomalies are placed on the logger's own clock, before the offset is applied.
  EXPECT_EQ(format_naive_datetime(rep.anomalies.first[0].from_timestamp), "2024-01-15T07:30:00");
  EXPECT_TRUE(rep.date_format_uncertain);
  EXPECT_EQ(*rep.logger_serial, "EL-1");
  EXPECT_EQ(*rep.sample_interval_seconds, 60);
  EXPECT_EQ(rep.role, store::SeriesRole::Backup);
  // The two minima lie 3600 s apart, which proves that the raw time is stored unshifted beside the
  // UTC one.
  EXPECT_EQ(scalar("SELECT min(timestamp_utc) || '|' || min(raw_timestamp) FROM measurements"),
            "1705300200|1705303800");
  EXPECT_EQ(
      scalar(
          "SELECT raw_file_reference || '|' || coalesce(label, 'NULL') || '|' || date_format_uncertain || "
          "'|' || clock_offset_seconds || '|' || role || '|' || logger_serial || '|' || content_fingerprint "
          "FROM logger_series"),
      " a.csv |NULL|1|-3600|Backup|EL-1|" + *rep.content_fingerprint);
  // The daily aggregates count stored rows, so the repeated instant must not be in them.
  EXPECT_EQ(scalar("SELECT sum(n) FROM series_days"), "9");
}

TEST_F(PersistImport, SeriesKnowsWhetherItsDatesLeftADayMonthQuestion) {
  struct Case {
    const char* name;
    std::uint64_t iso, day_first, ambiguous;
    // In these cases the flag is 1 only when year-first dates were seen and nothing else voted.
    // Four dates that prove day first do not suffice beside six ambiguous ones, and having no
    // votes proves nothing.
    const char* stored;
  };
  const Case cases[] = {
      {"every date year first", 10, 0, 0, "1"},
      {"proven day first", 0, 4, 6, "0"},
      {"year first beside ambiguous dates", 8, 0, 2, "0"},
      {"no date voted", 0, 0, 0, "0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedImport p = minute_rows(10);
    ++n;
    // Without the shift, the second case would repeat the first one's content and come back as a
    // duplicate suspicion, with no report to read.
    for (auto& row : p.rows) row.raw_timestamp.seconds += 86400 * n;  // new content each time
    p.date_order.iso_hits = c.iso;
    p.date_order.day_first_hits = c.day_first;
    p.date_order.ambiguous_hits = c.ambiguous;
    auto r = run(common_for("pt", "Primary"), std::move(p));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(
        scalar("SELECT dates_unambiguous FROM logger_series WHERE id = '" + r->report()->series_id + "'"),
        c.stored);
  }
}

TEST_F(PersistImport, WarningsAreCappedAtOneHundred) {
  ParsedImport p = minute_rows(3);
  for (int i = 1; i <= 150; ++i) p.warnings.push_back(new_import_warning_static(i, "ligne", "illisible"));
  auto r = run(common_for("pt"), std::move(p));
  ASSERT_TRUE(r.ok());
  // The counters keep the full number although the list is cut.
  EXPECT_EQ(r->report()->warning_count, 150u);
  EXPECT_EQ(r->report()->skipped_count, 150u);
  ASSERT_EQ(r->report()->warnings.size(), 100u);
  EXPECT_EQ(r->report()->warnings.back().line_number, 100u);
}

TEST_F(PersistImport, SameContentIsSuspectedUnlessForced) {
  ImportCommon c = common_for("pt");
  c.file_name = "releve.txt";
  auto first = run(c, minute_rows(5));
  ASSERT_TRUE(first.ok());
  const std::string fp = *first->report()->content_fingerprint;

  c.clock_offset_seconds = 3600;  // raw times are fingerprinted, so another offset is the same content
  auto second = run(c, minute_rows(5));
  ASSERT_TRUE(second.ok());
  ASSERT_FALSE(second->is_imported());
  // This refers into second, which therefore has to outlive the checks and is serialized at the
  // end.
  const DuplicateSuspicion& d = *second->duplicate();
  EXPECT_EQ(d.fingerprint, fp);
  EXPECT_EQ(d.series_id, first->report()->series_id);
  EXPECT_EQ(d.incoming_count, 5u);
  EXPECT_NE(d.message.find("sur « Combe », dans « releve.txt » (5 mesure(s))."), std::string::npos)
      << d.message;
  EXPECT_EQ(series_count(), "1");

  // A fingerprint is compared within one point only, so the same rows go into another point
  // without being forced.
  ASSERT_TRUE(store::insert_point(*db_, testing::make_point("other", "Autre")).ok());
  auto elsewhere = run(common_for("other"), minute_rows(5));
  ASSERT_TRUE(elsewhere.ok() && elsewhere->is_imported());

  c.force_duplicate = true;
  auto forced = run(c, minute_rows(5));
  ASSERT_TRUE(forced.ok() && forced->is_imported());
  EXPECT_TRUE(forced->report()->forced_duplicate);
  EXPECT_EQ(*forced->report()->content_fingerprint, fp);
  // The three are the first import, the one at the other point and the forced one. The suspected
  // import added none.
  EXPECT_EQ(series_count(), "3");

  const Json j = Json::parse(serialize_import_outcome(*second));
  EXPECT_EQ(j["outcome"], "duplicate_suspected");
}

TEST_F(PersistImport, OffsetLeavingTheDateRangeIsRefusedBeforeStoring) {
  struct Case {
    const char* raw;
    std::int64_t offset;
  };
  // The first two offsets span millions of years. The other two cross a limit by less than an
  // hour: 23:30 plus one hour enters year 10000, and 00:10 minus one hour falls before year 1.
  const Case cases[] = {{"2024-01-15T06:30:00", INT64_MAX},
                        {"2024-01-15T06:30:00", -9'223'372'036'854'775},
                        {"9999-12-31T23:30:00", 3600},
                        {"0001-01-01T00:10:00", -3600}};
  for (const auto& c : cases) {
    ParsedImport p;
    // In the last two cases the first row stays within range, so a single bad row must refuse the
    // whole import, the good row included.
    p.rows = {parsed_row("2024-01-15T06:00:00", 1, 1), parsed_row(c.raw, 2, 2)};
    ImportCommon common = common_for("pt");
    common.clock_offset_seconds = c.offset;
    common.force_duplicate = true;
    auto r = run(common, std::move(p));
    ASSERT_FALSE(r.ok()) << c.raw;
    EXPECT_EQ(r.error().which(), AppErrorCase::Other);
    EXPECT_NE(r.error().display().find("sort des dates prises en charge (années 0001 à 9999)"),
              std::string::npos)
        << r.error().display();
  }
  EXPECT_EQ(series_count(), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM measurements"), "0");
}

}  // namespace
}  // namespace nvs::import
