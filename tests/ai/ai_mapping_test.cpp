// Applying an AI column mapping to delimited and JSON texts, and the preview of an edited mapping.
#include "ai/ai_mapping.h"

#include <gtest/gtest.h>

#include "core/time_format.h"

namespace nvs::ai {
namespace {

// Builds the smallest mapping the tests start from: date in column 0, temperature in column 1, one
// header line. Each test then changes only the fields it examines; whatever is not set here keeps
// the default of AiFileMapping.
AiFileMapping csv(std::string delimiter = ";") {
  AiFileMapping m;
  m.file_type = "csv";
  m.delimiter = std::move(delimiter);
  m.has_header = true;
  m.datetime_column = 0;
  m.temperature_column = 1;
  m.explanation = "x";
  m.confidence = 0.9;
  return m;
}

// Switches only the file type, so the delimiter and column numbers of csv() stay filled in. The
// JSON tests therefore also show that these leftovers do not disturb a JSON import, where values
// are found by key.
AiFileMapping json_mapping() {
  AiFileMapping m = csv();
  m.file_type = "json";
  return m;
}

// A naive time carries no zone. Its seconds are formatted as if they were UTC, so the text shows
// exactly the clock time that was parsed, with no zone shift.
std::string text_of(NaiveDateTime t) { return format_utc_pattern(UtcInstant{t.seconds, 0}, "%Y-%m-%d %H:%M:%S"); }

// Gives a plain text for both outcomes. An unexpected success then appears as "(ok)" in a failed
// comparison, and error() is not called on a successful result.
std::string error_text(const Result<import::ParsedImport, import::ImportError>& r) {
  return r.ok() ? std::string("(ok)") : r.error().text();
}

TEST(AiMapping, DelimiterNamesAndRefusals) {
  const std::string tabbed = "date\ttemp\n01/02/2024 10:00\t-3,5\n";
  // Letter case and surrounding spaces do not matter, and "\\t" is the two characters backslash
  // and t, not a real tab.
  for (const char* name : {"tab", "TAB", "Tabulation", "\\t", "  TAB  "}) {
    auto r = apply_ai_mapping(tabbed, csv(name));
    ASSERT_TRUE(r.ok()) << name << ": " << error_text(r);
    ASSERT_EQ(r->rows.size(), 1u) << name;
    // The decimal comma is accepted: "-3,5" becomes -3.5.
    EXPECT_DOUBLE_EQ(r->rows[0].temperature_celsius, -3.5);
  }
  // A real tab character, unlike its names above, counts as blank and gets the same error as a
  // single space.
  EXPECT_EQ(error_text(apply_ai_mapping(tabbed, csv("\t"))), "Mapping de colonnes invalide : aucun séparateur choisi");
  EXPECT_EQ(error_text(apply_ai_mapping(tabbed, csv("ab"))),
            "Mapping de colonnes invalide : séparateur « ab » : un seul caractère attendu (ou TAB)");
  // The delimiter is checked before the text: an empty text still gets the delimiter error.
  EXPECT_EQ(error_text(apply_ai_mapping("", csv(" "))), "Mapping de colonnes invalide : aucun séparateur choisi");
  // With a valid delimiter the text itself is judged, and one made only of blanks and line ends
  // counts as empty.
  EXPECT_EQ(error_text(apply_ai_mapping(" \n\n", csv())), "Le fichier est vide.");
}

TEST(AiMapping, SkippedAndHeaderLinesBeforeTheData) {
  AiFileMapping m = csv();
  m.skip_lines = 2;
  // Two skipped lines plus the header use up all three lines, so nothing is left to read. The
  // error still reports the 3 lines it went through.
  auto none = apply_ai_mapping("a\nb\nh;h\n", m);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, import::ImportError::Kind::NoDataRows);
  EXPECT_EQ(none.error().inspected_lines, 3u);
  auto one = apply_ai_mapping("a\nb\nh;h\n05/01/2024 08:00;1.5\n", m);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->rows.size(), 1u);
  // Line numbers start at 1 and count the skipped lines and the header: 2 + 1 + 1 = 4.
  EXPECT_EQ(one->rows[0].source_line, 4u);
  EXPECT_EQ(text_of(one->rows[0].raw_timestamp), "2024-01-05 08:00:00");
}

TEST(AiMapping, RowWarningsNumbersAndQuotes) {
  AiFileMapping m = csv(",");
  // The highest column index in use sets the minimum width of a row: index 3 needs 4 fields. The
  // humidity column, at index 2, does not raise it.
  m.temperature_column = 3;
  m.humidity_column = 2;
  const std::string text =
      "date,x,hum,temp\n"
      "01/02/2024 10:00,b\n"               // 2 fields, 4 needed
      "pas une date,x,50,1\n"              // unreadable date
      "01/02/2024 11:00,x,50,N/A\n"        // unreadable temperature
      "01/02/2024 12:00,\"a,b\"\n"         // a quoted field keeps its delimiter: 2 fields
      "01/02/2024 13:00,x,N/A,12.5 °C\n"   // unreadable humidity: no warning
      "\n"
      "\"01/02/2024 14:00\",x,61 %,-2\n";
  auto r = apply_ai_mapping(text, m);
  ASSERT_TRUE(r.ok()) << error_text(r);
  std::vector<std::pair<std::uint64_t, std::string>> warnings;
  // Flattened to pairs so that one comparison covers the number of warnings, their order, their
  // lines and their wording.
  for (const auto& w : r->warnings) warnings.emplace_back(w.line_number, w.reason);
  EXPECT_EQ(warnings, (std::vector<std::pair<std::uint64_t, std::string>>{
                          {2, "2 colonne(s) trouvée(s), au moins 4 attendue(s)"},
                          {3, "date/heure illisible dans « pas une date »"},
                          {4, "température invalide dans « N/A »"},
                          {5, "2 colonne(s) trouvée(s), au moins 4 attendue(s)"}}));
  EXPECT_EQ(r->warnings[0].raw_line, "01/02/2024 10:00,b");
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0].source_line, 6u);
  // The unit after the number is ignored, here "°C" and below the percent sign of "61 %".
  EXPECT_DOUBLE_EQ(r->rows[0].temperature_celsius, 12.5);
  EXPECT_FALSE(r->rows[0].humidity_percent.has_value());
  EXPECT_EQ(r->rows[1].source_line, 8u);
  EXPECT_EQ(r->rows[1].humidity_percent, 61.0);
  EXPECT_EQ(text_of(r->rows[1].raw_timestamp), "2024-02-01 14:00:00");
}

TEST(AiMapping, DateOrderVotesAndTheConflictLine) {
  AiFileMapping m = csv();
  // Without a header the first line is already data, so the conflict lines below count from the
  // first date.
  m.has_header = false;
  struct Case {
    std::string text;
    store::DateOrder order;
    bool uncertain, conflicting;
    // Line of the first date that contradicts the chosen order; empty when no date does.
    std::optional<std::uint64_t> conflict_line;
    std::string first_row;
  };
  const Case cases[] = {
      {"03/04/2024 10:00;1\n25/04/2024 10:00;2\n", store::DateOrder::DayFirst, false, false, std::nullopt,
       "2024-04-03 10:00:00"},
      {"25/04/2024 10:00;1\n04/25/2024 10:00;2\n", store::DateOrder::DayFirst, true, true, 2, "2024-04-25 10:00:00"},
      {"04/25/2024 10:00;1\n04/26/2024 10:00;2\n25/04/2024 10:00;3\n", store::DateOrder::MonthFirst, true, true, 3,
       "2024-04-25 10:00:00"},
      {"03/04/2024 10:00;1\n05/06/2024 10:00;2\n", store::DateOrder::DayFirst, true, false, std::nullopt,
       "2024-04-03 10:00:00"},
  };
  for (const Case& c : cases) {
    auto r = apply_ai_mapping(c.text, m);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->date_order.order, c.order) << c.text;
    EXPECT_EQ(r->date_order.uncertain, c.uncertain) << c.text;
    EXPECT_EQ(r->date_order.conflicting, c.conflicting) << c.text;
    EXPECT_EQ(r->date_order.first_conflict_line, c.conflict_line) << c.text;
    EXPECT_TRUE(r->warnings.empty()) << c.text;  // no warning for conflicting dates
    ASSERT_FALSE(r->rows.empty());
    EXPECT_EQ(text_of(r->rows[0].raw_timestamp), c.first_row) << c.text;
  }
}

TEST(AiMapping, JsonRecordsPathsAndRootFallbacks) {
  AiFileMapping m = json_mapping();
  // "data" exists but holds a number, so the search moves on to "records", which is an array.
  auto records = apply_ai_mapping(R"({"data":3,"records":[{"timestamp":"2024-01-01 00:00","temperature":1}]})", m);
  ASSERT_TRUE(records.ok()) << error_text(records);
  EXPECT_EQ(records->rows.size(), 1u);
  EXPECT_EQ(error_text(apply_ai_mapping(R"({"data":{}})", m)),
            "Mapping de colonnes invalide : Aucun tableau d'enregistrements trouvé à la racine du JSON");
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after it free
  // to change.
  EXPECT_EQ(error_text(apply_ai_mapping("{nope", m)).rfind("Mapping de colonnes invalide : JSON invalide : ", 0), 0u);
  EXPECT_EQ(error_text(apply_ai_mapping(R"({"data":[],"data":[]})", m)),
            "Mapping de colonnes invalide : JSON invalide : duplicate field `data`");
  // Millions of tiny values would take many times the text once read: refused before.
  std::string tiny = "[0";
  // Gives 2,000,001 zeros in about 4 MB of text.
  for (int i = 0; i < 2'000'000; ++i) tiny += ",0";
  EXPECT_EQ(error_text(apply_ai_mapping(tiny + "]", m))
                .rfind("Mapping de colonnes invalide : JSON invalide : sa lecture demanderait plus de ", 0),
            0u);
  // From here on an explicit path is followed from the root.
  m.json_records_path = "result.items";
  // Each step of the path needs an object. An array on the way is not entered, so the path counts
  // as not found, while a path that ends on a non-array gets its own error below.
  EXPECT_EQ(error_text(apply_ai_mapping(R"({"result":[{"items":[]}]})", m)),
            "Mapping de colonnes invalide : Chemin JSON « result.items » introuvable");
  EXPECT_EQ(error_text(apply_ai_mapping(R"({"result":{"items":{}}})", m)),
            "Mapping de colonnes invalide : Le chemin JSON « result.items » n'est pas un tableau");
  // No field names are configured, yet "time" and "temp" are recognised. The text values follow
  // the same rules as in delimited files: day first, decimal comma allowed.
  auto nested = apply_ai_mapping(R"({"result":{"items":[{"time":"02/01/2024 06:00","temp":"-4,5"}]}})", m);
  ASSERT_TRUE(nested.ok()) << error_text(nested);
  ASSERT_EQ(nested->rows.size(), 1u);
  EXPECT_EQ(text_of(nested->rows[0].raw_timestamp), "2024-01-02 06:00:00");
  EXPECT_DOUBLE_EQ(nested->rows[0].temperature_celsius, -4.5);
}

TEST(AiMapping, JsonRecordWarningsAndNumbersAsTimestamps) {
  AiFileMapping m = json_mapping();
  m.json_humidity_field = "hum";
  const std::string text = "\xEF\xBB\xBF[" 
      R"(5,)"
      R"({"timestamp":86400,"temperature":1,"hum":"55 %"},)"
      R"({"timestamp":1704067200.123,"temperature":2},)"
      R"({"timestamp":1e30,"temperature":3},)"
      R"({"timestamp":18446744073709551615,"temperature":3},)"
      R"({"timestamp":"bientôt","temperature":4},)"
      R"({"time":"2024-01-01 00:00","temperature":"abc"},)"
      R"({"date":"2024-01-01 00:00","temp":null},)"
      R"({"datetime":"2024-01-01 00:00","x":1},)"
      R"({"timestamp":-86400,"temperature_celsius":-1.5,"hum":"N/A"}])";
  auto r = apply_ai_mapping(text, m);  // a leading byte-order mark is dropped
  ASSERT_TRUE(r.ok()) << error_text(r);
  std::vector<std::pair<std::uint64_t, std::string>> warnings;
  for (const auto& w : r->warnings) warnings.emplace_back(w.line_number, w.reason);
  // For JSON the number is the record's position from 1, since the whole text is a single line.
  // Records 2, 3 and 10 become rows. A null temperature (record 8) and a missing one (record 9)
  // are reported differently, and both 1e30 and 18446744073709551615 exceed a signed 64-bit count
  // of seconds.
  EXPECT_EQ(warnings, (std::vector<std::pair<std::uint64_t, std::string>>{
                          {1, "champ d'horodatage « timestamp » manquant"},
                          {4, "horodatage illisible : « 1e30 »"},
                          {5, "horodatage illisible : « 18446744073709551615 »"},
                          {6, "horodatage illisible : « bientôt »"},
                          {7, "température non numérique : « abc »"},
                          {8, "température absente ou invalide"},
                          {9, "champ température « temperature » introuvable"}}));
  EXPECT_EQ(r->warnings[0].raw_line, "5");
  ASSERT_EQ(r->rows.size(), 3u);
  // Numeric timestamps are seconds since 1970: 86400 is exactly one day later, and the negative
  // value in the last row is one day before.
  EXPECT_EQ(text_of(r->rows[0].raw_timestamp), "1970-01-02 00:00:00");
  EXPECT_EQ(r->rows[0].humidity_percent, 55.0);
  // A fraction keeps its whole seconds instead of falling back to 1970.
  EXPECT_EQ(text_of(r->rows[1].raw_timestamp), "2024-01-01 00:00:00");
  EXPECT_EQ(text_of(r->rows[2].raw_timestamp), "1969-12-31 00:00:00");
  EXPECT_DOUBLE_EQ(r->rows[2].temperature_celsius, -1.5);
  EXPECT_FALSE(r->rows[2].humidity_percent.has_value());
  EXPECT_EQ(r->date_order.order, store::DateOrder::DayFirst);
  // Numbers and year-first dates cast no vote, so the counters stay at zero and the order remains
  // day first.
  EXPECT_EQ(r->date_order.day_first_hits + r->date_order.month_first_hits + r->date_order.ambiguous_hits, 0u);
}

TEST(AiMapping, PreviewParsedCountsLinesKeepsTwentyRowsAndEveryWarning) {
  std::string text = "date;temp\r\n";
  for (int i = 1; i <= 100; ++i) text += "01/02/2024 10:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ";" + std::to_string(i) + "\r\n";
  text += "oops;1\r\n";
  AiFileMapping m = csv();
  // The rows have only two fields. A missing optional column gives a null value and does not
  // reject the row.
  m.rain_column = 4;
  auto a = preview_parsed(text, m);
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(a->total_lines, 102u);
  EXPECT_EQ(a->preview_rows.size(), 20u);
  // The bad line lies far beyond the 20 rows kept, so reading must go on to the end of the text
  // after the preview is full.
  EXPECT_EQ(a->warnings, std::vector<std::string>{"Ligne 102 : date/heure illisible dans « oops »"});
  const Json j = write_ai_file_analysis(*a);
  EXPECT_EQ(j["preview_rows"][0].dump(),
            R"({"source_line":2,"raw_timestamp":"2024-02-01 10:01:00","temperature":1.0,"humidity":null,"pressure":null,"wind_speed":null,"rain":null})");
  EXPECT_EQ(j["mapping"]["rain_column"], 4);
  // No line has a readable date, yet the preview succeeds and still counts both lines.
  auto two = preview_parsed("a;b\nc;d\n", csv());
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->total_lines, 2u);
}

TEST(AiMapping, MappingReadingRules) {
  const Json full = Json::parse(R"({"confidence":0.5,"explanation":"e","file_type":"csv","delimiter":";",
    "skip_lines":0,"has_header":true,"datetime_column":0,"temperature_column":1,"time_column":null,"extra":1})");
  auto m = read_ai_file_mapping(full);
  ASSERT_TRUE(m.ok()) << m.error();
  // An explicit null and an absent key both read as an empty optional, and the unknown key "extra"
  // is tolerated.
  EXPECT_FALSE(m->time_column.has_value());
  EXPECT_FALSE(m->json_records_path.has_value());
  // The writer emits every key, even for optional values that are empty, and in this order. The
  // order is not alphabetical, so the check also relies on Json keeping insertion order.
  const std::vector<std::string> keys{"file_type", "delimiter", "skip_lines", "has_header", "datetime_column",
                                      "time_column", "temperature_column", "humidity_column", "pressure_column",
                                      "wind_speed_column", "rain_column", "json_records_path", "json_time_field",
                                      "json_temp_field", "json_humidity_field", "explanation", "confidence"};
  std::vector<std::string> written;
  const Json out = write_ai_file_mapping(*m);
  for (auto it = out.begin(); it != out.end(); ++it) written.push_back(it.key());
  EXPECT_EQ(written, keys);
  struct Bad {
    const char* key;
    const char* value;  // JSON text; null removes the key
    const char* error;
  };
  // Column indexes must be whole and not negative: -1 and 1.5 are refused instead of being rounded
  // or clamped. A number is not turned into text for the delimiter either.
  const Bad bad[] = {{"explanation", nullptr, "missing field `explanation`"},
                     {"has_header", nullptr, "missing field `has_header`"},
                     {"datetime_column", "-1", "invalid"},
                     {"temperature_column", "1.5", "invalid"},
                     {"delimiter", "3", "invalid type"}};
  for (const Bad& b : bad) {
    // Each case starts from a fresh copy, so exactly one key is wrong at a time.
    Json j = full;
    if (!b.value) j.erase(b.key);
    else j[b.key] = Json::parse(b.value);
    auto r = read_ai_file_mapping(j);
    ASSERT_FALSE(r.ok()) << b.key;
    EXPECT_NE(r.error().find(b.error), std::string::npos) << b.key << ": " << r.error();
  }
}

}  // namespace
}  // namespace nvs::ai
