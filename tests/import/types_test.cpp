/*
 * Checks the JSON side of an import in both directions. A request is read into an ImportCommon,
 * with defaults for what is absent and an exact complaint for what is wrong, while outcomes and
 * layouts are written out and compared member by member. Order and nulls matter as much as values,
 * so several checks compare the dumped text itself. No database is involved: values are built by
 * hand, serialized, and mostly parsed again before being inspected.
 */
#include "import/types.h"

#include <gtest/gtest.h>

namespace nvs::import {
namespace {

TEST(ImportCommonReader, DefaultsAndComplaints) {
  // Only the point and the role are given. The unknown member "bytes" is ignored, not refused, and
  // absent content reads as an empty text.
  auto c = deserialize_import_common(Json::parse(R"({"point_id":"p1","role":"Primary","bytes":[1,2]})"));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->point_id, "p1");
  EXPECT_EQ(c->content, "");
  EXPECT_FALSE(c->file_name || c->logger_serial || c->label);
  EXPECT_EQ(c->clock_offset_seconds, 0);
  EXPECT_FALSE(c->raw_timestamp_was_utc || c->force_duplicate);

  // A null file name is accepted like an absent one.
  c = deserialize_import_common(Json::parse(
      R"({"point_id":"p","role":" Backup ","content":"x","file_name":null,"clock_offset_seconds":-3600,)"
      R"("raw_timestamp_was_utc":true,"logger_serial":"EL1","label":"L","force_duplicate":true})"));
  ASSERT_TRUE(c.ok()) << c.error();
  // The reader keeps the role as sent, spaces included, and does not judge it. That is left to the
  // code that stores the import.
  EXPECT_EQ(c->role, " Backup ");
  EXPECT_EQ(c->clock_offset_seconds, -3600);
  EXPECT_TRUE(c->raw_timestamp_was_utc && c->force_duplicate);
  EXPECT_EQ(*c->logger_serial, "EL1");

  // Complaints name the type found, its value and the type expected. 1.5 is not cut down to 1, and
  // "yes" does not pass for true.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"point_id":"p"})", "missing field `role`"},
      {R"({"role":"Primary"})", "missing field `point_id`"},
      {R"({"point_id":"p","role":"Primary","clock_offset_seconds":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"point_id":"p","role":"Primary","force_duplicate":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"point_id":3,"role":"Primary"})", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& [payload, complaint] : refused) {
    auto r = deserialize_import_common(Json::parse(payload));
    // The error text exists only on failure, so a payload that is accepted must stop the test
    // here.
    ASSERT_FALSE(r.ok()) << payload;
    EXPECT_EQ(r.error(), complaint);
  }
}

TEST(ImportTypesJson, ReportMembersInOrderWithNulls) {
  ImportReport r;
  r.series_id = "s";
  r.point_id = "p";
  r.point_name = "Combe";
  // The total is set by hand, apart from the list, because the list is shortened below and could
  // no longer tell it.
  r.warning_count = 250;
  for (int i = 1; i <= 250; ++i) r.warnings.push_back(new_import_warning_static(i, "x", "bad"));
  take_first_warnings(r.warnings, kReportedWarnings);
  // The report is moved into the outcome, so from here on only the parsed JSON is inspected.
  ImportOutcome o = ImportOutcome::imported(box_import_report(std::move(r)));
  const Json j = Json::parse(serialize_import_outcome(o));
  std::vector<std::string> keys;
  // The keys are collected in the order the parsed object holds them. A JSON type that sorts its
  // members would begin with "anomalies" and fail the comparison.
  for (auto it = j["report"].begin(); it != j["report"].end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"series_id",
                                             "point_id",
                                             "point_name",
                                             "source_type",
                                             "role",
                                             "imported_count",
                                             "updated_count",
                                             "unchanged_count",
                                             "corrected_kept_count",
                                             "skipped_count",
                                             "duplicate_count",
                                             "warning_count",
                                             "warnings",
                                             "period_start_utc",
                                             "period_end_utc",
                                             "clock_offset_seconds",
                                             "raw_timestamp_was_utc",
                                             "logger_serial",
                                             "sample_interval_seconds",
                                             "layout",
                                             "date_order",
                                             "date_format_uncertain",
                                             "content_fingerprint",
                                             "forced_duplicate",
                                             "data_license",
                                             "attribution",
                                             "anomalies",
                                             "stats",
                                             "notes",
                                             "anomaly_count"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j.begin().key(), "outcome");
  EXPECT_EQ(j["outcome"], "imported");
  EXPECT_EQ(j["report"]["warnings"].size(), 100u);
  EXPECT_EQ(j["report"]["warnings"][99]["line_number"], 100);
  EXPECT_EQ(j["report"]["warning_count"], 250);
  // Optional members without a value are written as null and not left out, so a reader finds the
  // same keys in each report.
  EXPECT_TRUE(j["report"]["layout"].is_null());
  EXPECT_TRUE(j["report"]["period_start_utc"].is_null());
  // dump() without arguments writes no spaces, so this one comparison covers names, order and
  // default values.
  EXPECT_EQ(j["report"]["date_order"].dump(),
            R"({"order":"DayFirst","day_first_hits":0,"month_first_hits":0,"ambiguous_hits":0,"iso_hits":0,)"
            R"("uncertain":false,"conflicting":false,"first_conflict_line":null,"samples":[],"sequence":null})");
}

TEST(ImportTypesJson, LayoutTimestampForms) {
  DetectedLayout l;
  l.delimiter = "TAB";
  // The timestamp is one of two forms, and the name of the form becomes the key: DateAndTime wraps
  // an object with two column numbers, while Single, checked further down, holds the bare number.
  l.timestamp = DateAndTimeColumns{0, 1};
  l.header_line_number = 3;
  l.header_labels = {"Date", "Heure", "T"};
  // The humidity column is left unset on purpose, to show that it comes out as null.
  l.temperature_column = 2;
  EXPECT_EQ(
      serialize_detected_layout(l).dump(),
      R"({"delimiter":"TAB","header_line_number":3,"header_labels":["Date","Heure","T"],)"
      R"("timestamp":{"DateAndTime":{"date":0,"time":1}},"temperature_column":2,"humidity_column":null,)"
      R"("positional_fallback":false})");
  l.timestamp = SingleColumn{2};
  EXPECT_EQ(serialize_detected_layout(l)["timestamp"].dump(), R"({"Single":2})");
}

TEST(ImportTypesJson, DuplicateOutcomeAndErrors) {
  DuplicateSuspicion d;
  d.series_id = "old";
  // The quarter second must come through both the parsing and the writing of the instant.
  d.imported_at = *parse_utc_rfc3339("2024-05-01T12:00:00.250Z");
  d.fingerprint = "ab";
  d.message = "m";
  const Json j = Json::parse(serialize_import_outcome(ImportOutcome::duplicate_suspected(d)));
  EXPECT_EQ(j["outcome"], "duplicate_suspected");
  EXPECT_EQ(j["duplicate"]["imported_at"], "2024-05-01T12:00:00.250Z");
  // The suspicion follows directly after "outcome", in the place where an imported outcome has its
  // report.
  EXPECT_EQ(std::next(j.begin()).key(), "duplicate");

  EXPECT_EQ(ImportError::no_data_rows(500).text(),
            "Aucune ligne de données exploitable n'a été trouvée (500 lignes inspectées). Le format ne "
            "correspond pas à ce que le parseur attend — utilisez l'import manuel.");
  // Wrapping keeps the import error's wording in full and only adds the kind of error, so the
  // detail "colonne 9" still reaches the user.
  const AppError e = import_app_error(ImportError::invalid_mapping("colonne 9"));
  EXPECT_EQ(e.which(), AppErrorCase::Import);
  EXPECT_EQ(e.display(), "Mapping de colonnes invalide : colonne 9");
}

}  // namespace
}  // namespace nvs::import

namespace nvs::import {
namespace {

TEST(ImportCommonReader, MovingReaderTakesTheContent) {
  // In the raw literal, \n is a JSON escape of two characters. Parsing turns it into a real line
  // break, which is what the ordinary literal below expects.
  Json payload = Json::parse(R"({"point_id":"p","role":"Primary","content":"a;b\n1;2"})");
  // The payload is given up here so that the reader can take its content, and it is not read
  // again.
  auto c = deserialize_import_common(std::move(payload));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->content, "a;b\n1;2");
  // Content of the wrong type gets the same wording as the other members, even when the payload is
  // a temporary.
  auto bad = deserialize_import_common(Json::parse(R"({"point_id":"p","role":"Primary","content":5})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace nvs::import
