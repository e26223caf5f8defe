// Daily values typed by hand: checks, stamps, label and storage.

#include "import/manual_entry.h"

#include <gtest/gtest.h>

#include "import_fixture.h"

namespace nvs::import {
namespace {

// The single default day lets a test vary the times or the kind without giving any readings.
ManualEntryInput entry(std::string start, std::string end, std::string kind,
                       std::vector<ManualEntryDay> days = {{"2024-01-01", 1.0}}) {
  return ManualEntryInput{std::move(start), std::move(end), std::move(kind), std::move(days)};
}

// Turns both outcomes into text, so a case that should be refused but passes fails with "accepted"
// in the message.
std::string refusal(const ManualEntryInput& in) {
  auto r = plan_manual_entry(in);
  return r.ok() ? "accepted" : r.error().text();
}

TEST(ManualEntry, WindowTimesTable) {
  // Minutes since midnight: "+6:+5" is 6 * 60 + 5 = 365. An hour alone is enough, but "6:" is not.
  // Seconds must be readable, then are dropped, and what follows them is ignored. 24:00 is
  // accepted as the end of the day and 24:01 is not. An hour too large for an integer gives no
  // value.
  const struct {
    const char* text;
    std::optional<std::uint32_t> minutes;
  } cases[] = {
      {"6", 360},     {" 06:00 ", 360}, {"24:00", 1440}, {"06:00:30", 360}, {"+6:+5", 365}, {"06:00:00:zz", 360},
      {"6:60", {}},   {"6:", {}},       {"25:00", {}},   {"24:01", {}},     {"06:00:xx", {}}, {"", {}},
      {"-1:00", {}},  {"99999999999999999999:00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_entry_time(c.text), c.minutes) << c.text;
}

TEST(ManualEntry, RefusalsInOrder) {
  const struct {
    // Dates are compared once read, so "2024-1-2" repeats "2024-01-02". A window from 22:00 to
    // 02:00 is not carried past midnight: it counts as empty. The 30th of February has the right
    // form and is still refused.
    ManualEntryInput in;
    // The messages quote the entry without its outer spaces, and times in full form, so "9"
    // appears as 09:00. -1e300 is written out as a 1 and 300 zeros.
    std::string text;
  } cases[] = {
      {entry(" 6h ", "09:00", "min"), "Heure illisible : « 6h » (format attendu : HH:MM, par exemple 06:00)"},
      {entry("06:00", "6:60", "min"), "Heure illisible : « 6:60 » (format attendu : HH:MM, par exemple 06:00)"},
      {entry("22:00", "02:00", "min"),
       "La plage horaire est vide : 22:00 et 02:00 ne délimitent aucune durée. Indiquez une heure de fin postérieure "
       "à l'heure de début."},
      {entry("9", "09:00", "Moyenne"),
       "La plage horaire est vide : 09:00 et 09:00 ne délimitent aucune durée. Indiquez une heure de fin postérieure "
       "à l'heure de début."},
      {entry("06:00", "09:00", " Moyenne "),
       "Type de valeur inconnu : « Moyenne » (attendu : moyenne, minimum ou maximum)"},
      {entry("06:00", "09:00", "min", {}), "Aucun jour n'a été saisi : indiquez au moins une date et sa valeur."},
      {entry("06:00", "09:00", "min", {{" 2024-1-2", 1.0}, {"02/01/2024", 1.0}}),
       "Date illisible : « 02/01/2024 » (format attendu : AAAA-MM-JJ)"},
      {entry("06:00", "09:00", "min", {{"2024-01-02", 1.0}, {"2024-1-2", 2.0}}),
       "Le 2024-01-02 est saisi deux fois. Chaque jour ne peut porter qu'une valeur par saisie."},
      {entry("06:00", "09:00", "min", {{"2024-01-02", 1.0}, {"2024-01-03", std::nullopt}}),
       "Le 2024-01-03 n'a pas de valeur. Chaque jour saisi porte la sienne : recopier la même température sur "
       "plusieurs jours fabriquerait des relevés qui n'ont jamais été faits."},
      {entry("06:00", "09:00", "min", {{"2024-01-02", 60.1}}),
       "Le 2024-01-02 porte 60.1 °C, hors des bornes acceptées (-90 à 60 °C). S'agit-il d'une faute de frappe ?"},
      {entry("06:00", "09:00", "min", {{"2024-01-02", -1e300}}),
       "Le 2024-01-02 porte -1" + std::string(300, '0') + " °C, hors des bornes acceptées "
       "(-90 à 60 °C). S'agit-il d'une faute de frappe ?"},
      {entry("06:00", "09:00", "min", {{"2024-02-30", 1.0}}),
       "Date illisible : « 2024-02-30 » (format attendu : AAAA-MM-JJ)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.in), c.text);
  // Two days with the same value are refused all the same.
  EXPECT_NE(refusal(entry("06:00", "09:00", "min", {{"2024-01-02", 1.0}, {"2024-01-02", 1.0}})), "accepted");
}

TEST(ManualEntry, DayCountBounds) {
  std::vector<ManualEntryDay> days;
  // Consecutive dates rule out a repeated day, and d % 151 keeps the values between -90 and 60,
  // both accepted. So the number of days alone decides: 367 is refused, and 366 passes once the
  // last one is removed.
  for (std::int64_t d = 0; d < 367; ++d)
    days.push_back({format_civil_date(civil_from_days(days_from_civil({2023, 1, 1}) + d)), -90.0 + (d % 151)});
  auto too_many = plan_manual_entry(entry("06:00", "09:00", "max", days));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().text().rfind("367 jours demandés, 366 au maximum", 0), 0u);
  days.pop_back();
  auto ok = plan_manual_entry(entry("06:00", "09:00", "max", days));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->parsed.rows.size(), 366u);
}

TEST(ManualEntry, StampsAtTheMiddleSortedWithLabel) {
  // The days are given out of order and with both limits, 60 and -90, as values. The middle of
  // 06:00–09:00 is 07:30, and the window lasts 3 * 3600 = 10800 s.
  auto p = plan_manual_entry(
      entry("06:00", "09:00", "Minimum", {{"2024-01-03", 3.0}, {"2024-01-01", 60.0}, {"2024-01-02", -90.0}}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->label, "Saisie manuelle — minimum sur 06:00–09:00 (3 jours)");
  EXPECT_EQ(p->window_seconds, 10800);
  ASSERT_EQ(p->parsed.rows.size(), 3u);
  EXPECT_EQ(format_naive_datetime(p->parsed.rows[0].raw_timestamp), "2024-01-01T07:30:00");
  EXPECT_EQ(p->parsed.rows[0].temperature_celsius, 60.0);
  EXPECT_EQ(format_naive_datetime(p->parsed.rows[2].raw_timestamp), "2024-01-03T07:30:00");
  EXPECT_EQ(p->parsed.rows[2].source_line, 3u);
  EXPECT_TRUE(p->parsed.warnings.empty());
  EXPECT_FALSE(p->parsed.date_order.uncertain);

  // The middle is kept to whole minutes: between 360 and 361 it is 360, so 06:00:00 and not
  // 06:00:30.
  auto minute = plan_manual_entry(entry("06:00", "06:01", " max "));
  ASSERT_TRUE(minute.ok());
  EXPECT_EQ(format_naive_datetime(minute->parsed.rows[0].raw_timestamp), "2024-01-01T06:00:00");
  EXPECT_EQ(minute->window_seconds, 60);
  EXPECT_EQ(minute->label, "Saisie manuelle — maximum sur 06:00–06:01 (1 jour)");

  // With 24:00 as 1440, the middle is (1320 + 1440) / 2 = 1380, which is 23:00 on the same day.
  auto late = plan_manual_entry(entry("22:00", "24:00", "moyenne"));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(format_naive_datetime(late->parsed.rows[0].raw_timestamp), "2024-01-01T23:00:00");
  EXPECT_EQ(late->label, "Saisie manuelle — moyenne sur 22:00–24:00 (1 jour)");
}

TEST(ManualEntry, PayloadReader) {
  EXPECT_EQ(deserialize_manual_entry_payload(Json::parse(R"({"point_id":"p","role":"Primary"})")).error(),
            "missing field `entry`");
  EXPECT_EQ(deserialize_manual_entry_payload(
                Json::parse(R"({"point_id":"p","role":"Primary","entry":{"start_time":"6","end_time":"9","days":[]}})"))
                .error(),
            "missing field `value_kind`");
  // A temperature that is absent and one that is null both read as no value. The reader lets them
  // through; plan_manual_entry is what refuses such a day.
  auto ok = deserialize_manual_entry_payload(Json::parse(
      R"({"point_id":"p","role":"Primary","content":"","entry":{"start_time":"6","end_time":"9","value_kind":"min",)"
      R"("days":[{"date":"2024-01-01"},{"date":"2024-01-02","temperature_celsius":null},)"
      R"({"date":"2024-01-03","temperature_celsius":2}]}})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->entry.days.size(), 3u);
  EXPECT_FALSE(ok->entry.days[0].temperature_celsius);
  EXPECT_FALSE(ok->entry.days[1].temperature_celsius);
  EXPECT_EQ(ok->entry.days[2].temperature_celsius, 2.0);
}

class ManualEntryDb : public testing::ImportDb {};

TEST_F(ManualEntryDb, LabelFileNameAndSerialOfTheStoredSeries) {
  ManualEntryPayload p;
  p.entry = entry("06:00", "09:00", "min", {{"2024-01-02", 1.5}, {"2024-01-01", 2.5}});
  p.common = testing::common_for("pt");
  // A label made of spaces counts as none, so the generated one is stored, and it also fills the
  // file reference.
  p.common.label = " ";
  // A serial given with typed values is dropped: the report must come back without one.
  p.common.logger_serial = "X";
  auto out = import_manual_entry(*db_, p);
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_TRUE(out->is_imported());
  EXPECT_EQ(out->report()->source_type, store::SourceType::ManualEntry);
  // The interval is the length of the window, 3 h, even though the two readings are a day apart.
  EXPECT_EQ(out->report()->sample_interval_seconds, 10800);
  EXPECT_FALSE(out->report()->logger_serial);
  EXPECT_EQ(scalar("SELECT label || '|' || raw_file_reference FROM logger_series"),
            "Saisie manuelle — minimum sur 06:00–09:00 (2 jours)|Saisie manuelle — minimum sur 06:00–09:00 (2 jours)");

  p.common.label = "Relevé du matin";
  // The same days and values are already stored for this point, so the second import has to be
  // forced.
  p.common.force_duplicate = true;
  auto named = import_manual_entry(*db_, p);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(scalar("SELECT label FROM logger_series WHERE id = '" + named->report()->series_id + "'"),
            "Relevé du matin");

  // force_duplicate is still set, but it concerns series already stored: a day repeated within one
  // entry is refused all the same, and the count of series stays at 2.
  p.entry.days = {{"2024-01-02", 1.5}, {"2024-01-02", 1.5}};
  auto dup = import_manual_entry(*db_, p);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().which(), AppErrorCase::ManualEntry);
  EXPECT_EQ(dup.error().display(),
            "Le 2024-01-02 est saisi deux fois. Chaque jour ne peut porter qu'une valeur par saisie.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM logger_series"), "2");
}

}  // namespace
}  // namespace nvs::import
