// The Infoclimat reader, request counter, client against the fake server, store and file import.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/time_format.h"
#include "fakes/fake_infoclimat.h"
#include "import/import_fixture.h"
#include "network/infoclimat_client.h"
#include "network/infoclimat_import.h"
#include "network/infoclimat_quota.h"
#include "network/infoclimat_reader.h"
#include "network/infoclimat_store.h"
#include "store/settings.h"
#include "support/sandbox.h"
#include "support/with_sshd.h"

namespace nvs::network {
namespace {

using Kind = InfoclimatError::Kind;

// Builds one canned answer for the fake server. Body and type are taken by value and moved in, so
// literals and temporaries cost no extra copy. The type defaults to JSON; a plain-text refusal has
// to name its own.
fakes::Scenario scenario(int status, std::string body, std::string type = "application/json") {
  fakes::Scenario s;
  s.status = status;
  s.body = std::move(body);
  s.content_type = std::move(type);
  return s;
}

// Dereferences the parse result with no check, so pass only literals that are valid dates in
// YYYY-MM-DD form.
CivilDate day(const char* text) { return *parse_civil_date(text); }

// The temperature is pasted in raw, so the caller picks its JSON type: 1 gives a number, while a
// text with its own quotes, such as "12,5", gives a JSON string. Nothing is escaped.
std::string record_json(const char* when, const char* temperature) {
  return std::string("{\"dh_utc\":\"") + when + "\",\"temperature\":" + temperature + "}";
}

// Covers the answer as a whole: status, errors and which station is read. An existing station with
// an empty list is a success with no records, not an error.
TEST(InfoclimatReader, StatusErrorsAndStationChoice) {
  const std::string empty_station =
      R"({"status":"OK","errors":[],"hourly":{"STATIC0479":[],"_params":["x"]}})";
  auto read = parse_infoclimat_response(empty_station, std::string_view("STATIC0479"));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(read->records.empty());
  EXPECT_EQ(read->station_ids, std::vector<std::string>{"STATIC0479"});
  // With no records there is no gap to measure, so the interval stays unset instead of being 0.
  EXPECT_FALSE(read->sample_interval_seconds);
  // Without a requested id the reader takes the sole station of the answer. The "_params" key sits
  // beside the stations in "hourly" and must not be counted as one, or this body would look
  // ambiguous.
  auto guessed = parse_infoclimat_response(empty_station, std::nullopt);
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->station_id, "STATIC0479");

  // An empty text means that only the kind is compared, for the cases whose wording comes from a
  // JSON failure.
  struct Case {
    std::string body;
    Kind kind;
    std::string text;
  };
  // Stations are listed in sorted order although the body has B before A. Error texts are trimmed,
  // empty ones dropped and nested lists opened, so " a ", "" and ["b"] give "a ; b". The status is
  // compared without regard to case: "ok" passes and the empty "hourly" is what fails. A boolean
  // temperature rejects the whole answer as Json, unlike an unreadable text, which costs only its
  // record. Characters after the closing brace are rejected too.
  const std::vector<Case> cases = {
      {R"({"hourly":{"B":[],"A":[]}})", Kind::Api,
       "la réponse contient 2 stations (A, B). Précisez laquelle rattacher à ce point : la deviner risquerait "
       "d'attribuer des mesures au mauvais site."},
      {R"({"status":"KO"})", Kind::Api, "statut « KO »"},
      {R"({"errors":[" a ","",["b"]]})", Kind::Api, "a ; b"},
      {R"({"status":"ok","hourly":{}})", Kind::Api,
       "la réponse ne contient aucune station. La période demandée est peut-être hors de la plage diffusée par la "
       "station."},
      {R"({"hourly":{"S":[{"dh_utc":"2024-01-01 00:00","temperature":true}]}})", Kind::Json, ""},
      {R"({"hourly":{}} x)", Kind::Json, ""},
      {"   ", Kind::Json, "réponse vide"},
  };
  for (const auto& c : cases) {
    auto r = parse_infoclimat_response(c.body, std::nullopt);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text) << c.body;
    }
  }
  // The status is the same "KO" that gave Kind::Api above; the token message in "errors" turns it
  // into Kind::Auth.
  auto refused = parse_infoclimat_response(R"({"status":"KO","errors":["Invalid token"]})", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Auth);
  // The excerpt quoted in the message is put on one line: the newline after <html> becomes a
  // space.
  auto html = parse_infoclimat_response("<html>\n<body>Erreur</body></html>", std::nullopt);
  ASSERT_FALSE(html);
  EXPECT_NE(html.error().text.find("Début reçu : « <html> <body>Erreur</body></html> »"), std::string::npos);
  // A requested id that the answer lacks has a kind of its own. The client needs that distinction,
  // since it passes over a window without the station but stops on a refusal.
  auto absent = parse_infoclimat_response(R"({"hourly":{"A":[]}})", std::string_view("B"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, Kind::StationAbsente);
}

// Eight records in mixed order: 12:00, 11:00, 11:00 again, 10:00, 14:00, then three that cannot be
// kept. The reader sorts by time, so records 0 to 3 are 10:00, 11:00, 12:00 and 14:00. A trailing
// Z, a missing seconds part and a decimal comma are accepted.
TEST(InfoclimatReader, RecordsComplementsDedupAndInterval) {
  const std::string body = std::string(R"({"stations":[{"id":"S","name":"Abri","latitude":"45,1","license":{"license":"CC","url":"u"}}],"hourly":{"S":[)") +
                           record_json("2024-03-01T12:00:00Z", "\"12,5\"") + "," +
                           record_json("2024-03-01 11:00", "1") + "," +
                           R"({"dh_utc":"2024-03-01 11:00:00","temperature":2,"complements":"{\"rssi\":-87,\"batt\":\"3,6\"}"},)" +
                           R"({"dh_utc":"2024-03-01 10:00:00","temperature":3,"complements":"pas du json"},)" +
                           record_json("2024-03-01 14:00:00", "4") + "," + record_json("2024-03-01 15:00:00", "\"n/a\"") +
                           "," + R"({"temperature":1},)" + record_json("2024-03-01 16:00:00+02:00", "1") + "]}}";
  auto r = parse_infoclimat_response(body, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->records.size(), 4u);
  EXPECT_EQ(format_naive_datetime(r->records[0].timestamp_utc), "2024-03-01T10:00:00");
  // This is the 10:00 record, whose complements are not JSON. It keeps its temperature and only
  // raises the count of unreadable complements.
  EXPECT_FALSE(r->records[0].rssi);
  EXPECT_EQ(r->records[1].temperature, 1);  // the first 11:00 of the answer stays
  EXPECT_EQ(r->records[2].temperature, 12.5);
  EXPECT_EQ(r->duplicates_removed, 1u);
  EXPECT_EQ(r->unreadable_complements, 1u);
  // The kept gaps are 1 h, 1 h and 2 h, so the most frequent one gives 3600. The hole at 13:00
  // does not stretch the interval.
  EXPECT_EQ(r->sample_interval_seconds, 3600);
  ASSERT_EQ(r->warnings.size(), 3u);
  EXPECT_EQ(r->warnings[0].reason, "aucune température exploitable sur cet enregistrement");
  // The seventh record has no dh_utc to quote, so the warning shows "?" in its place.
  EXPECT_EQ(r->warnings[1].raw_line, "?");
  // Record numbers start at 1, so this is the last one. Its +02:00 offset is refused, not
  // converted to UTC.
  EXPECT_EQ(r->warnings[2].line_number, 8u);
  ASSERT_TRUE(r->station);
  EXPECT_EQ(r->station->latitude, 45.1);
  EXPECT_EQ(r->station->license, "CC");

  // In the answer above, the record with readable complements lost to the earlier 11:00, so it is
  // read alone here. The complements are a JSON document inside a JSON string, and the battery
  // text "3,6" becomes 3.6.
  auto with_rssi = parse_infoclimat_response(
      R"({"hourly":{"S":[{"dh_utc":"2024-03-01 11:00:00","temperature":2,"complements":"{\"rssi\":-87,\"batt\":\"3,6\"}"}]}})",
      std::nullopt);
  ASSERT_TRUE(with_rssi);
  EXPECT_EQ(with_rssi->records[0].rssi, -87);
  EXPECT_EQ(with_rssi->records[0].battery, 3.6);
}

// The folder "Clee.API" is not created here, so saving has to create the missing parents of the
// path.
TEST(InfoclimatQuota, LayoutRollOverAndFraction) {
  nvs::testing::ScratchDir dir{"nvs-ic-quota"};
  const auto path = dir.path() / "Clee.API" / "infoclimat_quota.json";
  const LocalDay today{"2025-01-31", "+01:00"};
  DailyQuotaInfo yesterday{"2025-01-30", 4990, 2000, "2025-01-30T22:00:00+00:00", "+01:00"};
  ASSERT_TRUE(save_infoclimat_quota(path, yesterday));
  // Compares the exact bytes: field order, two-space indent and no final newline.
  EXPECT_EQ(nvs::testing::read_file(path),
            "{\n  \"date\": \"2025-01-30\",\n  \"requests_today\": 4990,\n  \"max_daily_requests\": 2000,\n"
            "  \"last_request_utc\": \"2025-01-30T22:00:00+00:00\",\n  \"timezone_offset\": \"+01:00\"\n}");
  // The stored day differs from today, so the count goes from 4990 to 0 while the daily maximum
  // and the last request time are kept.
  auto loaded = load_infoclimat_quota(path, today);
  EXPECT_EQ(loaded.date, "2025-01-31");
  EXPECT_EQ(loaded.requests_today, 0u);
  EXPECT_EQ(loaded.max_daily_requests, 2000u);
  EXPECT_EQ(loaded.last_request_utc, "2025-01-30T22:00:00+00:00");
  // Loading is not a pure read: after a change of day it writes the new date back to the file.
  EXPECT_NE(nvs::testing::read_file(path).find("\"date\": \"2025-01-31\""), std::string::npos);

  // A fraction is written with nine digits, so .1234567 becomes .123456700; without a fraction,
  // none is written.
  EXPECT_EQ(format_rfc3339_utc(*parse_utc_rfc3339("2025-01-31T10:20:30.1234567Z")),
            "2025-01-31T10:20:30.123456700+00:00");
  EXPECT_EQ(format_rfc3339_utc(*parse_utc_rfc3339("2025-01-31T10:20:30Z")), "2025-01-31T10:20:30+00:00");

  // An empty object is a valid file: missing fields fall back to 0 requests and a maximum of 5000.
  // The braces around the stream close it, so its content is on disk before the load.
  std::filesystem::remove(path);
  { std::ofstream(path) << "{}"; }
  EXPECT_EQ(load_infoclimat_quota(path, today).requests_today, 0u);
  EXPECT_EQ(load_infoclimat_quota(path, today).max_daily_requests, 5000u);
}

// Eight threads of 25 requests share one file, so a read and write that were not one locked step
// would lose some of the 200.
TEST(InfoclimatQuota, ConcurrentRequestsLoseNoCount) {
  nvs::testing::ScratchDir dir{"nvs-ic-quota"};
  const auto path = dir.path() / "infoclimat_quota.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The result is dropped because a request that failed to count shows up as a total below
      // 200. The instant is fixed, so the threads all count on the same day.
      for (int i = 0; i < 25; ++i) (void)count_infoclimat_request(path, UtcInstant{1'738'318'830, 0});
    });
  for (auto& t : threads) t.join();
  // The load is given the day of that same instant; with another day the roll-over would return 0.
  EXPECT_EQ(load_infoclimat_quota(path, local_day_at(1'738'318'830)).requests_today, 200u);
}

// Each test gets its own fake server, scratch counter file and event list. The service is added
// before the server starts, and the base URL is read after. The progress callback captures the
// fixture, so it must not be used once the test is over.
class InfoclimatClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::add_infoclimat_service(server_);
    ASSERT_TRUE(server_.start());
    // The ampersand is deliberate: pasted unescaped into the query, it would cut the token short.
    options_.key = std::string("CLE&42");
    options_.quota_path = dir_.path() / "infoclimat_quota.json";
    options_.base_url = server_.base_url();
    options_.progress = [this](const Json& e) { events_.push_back(e); };
  }
  // Reads the count back from the file, so it covers the fetches made so far in the test, whether
  // they succeeded or not.
  std::uint32_t counted() { return load_infoclimat_quota(options_.quota_path).requests_today; }

  fakes::FakeServer server_;
  nvs::testing::ScratchDir dir_{"nvs-ic-client"};
  InfoclimatFetchOptions options_;
  std::vector<Json> events_;
};

// Fifteen days are split into windows of seven with both ends included: 1 to 7, 8 to 14, and the
// 15th alone. The hourly answers merge to 15 × 24 = 360 records with nothing repeated at the
// joins.
TEST_F(InfoclimatClient, WindowsPacingProgressAndMerge) {
  auto hours = fetch_infoclimat_hours("STATIC0479", day("2024-01-01"), day("2024-01-15"), options_);
  ASSERT_TRUE(hours) << hours.error().display();
  ASSERT_EQ(hours->windows.size(), 3u);
  EXPECT_EQ(format_civil_date(hours->windows[1].first), "2024-01-08");
  EXPECT_EQ(format_civil_date(hours->windows[1].last), "2024-01-14");
  EXPECT_EQ(format_civil_date(hours->windows[2].first), "2024-01-15");
  EXPECT_EQ(hours->records.size(), 15u * 24u);
  EXPECT_EQ(hours->duplicates_removed, 0u);
  EXPECT_EQ(hours->sample_interval_seconds, 3600);
  ASSERT_TRUE(hours->station);
  EXPECT_EQ(hours->station->name, "Station de test");
  ASSERT_EQ(events_.size(), 3u);
  // One event is sent per window, numbered from 1, with the window's own dates and not those of
  // the whole period.
  EXPECT_EQ(events_[2].dump(),
            R"({"station_id":"STATIC0479","current":3,"total":3,"start":"2024-01-15","end":"2024-01-15"})");
  const auto requests = server_.requests(fakes::kInfoclimatService);
  ASSERT_EQ(requests.size(), 3u);
  // The full query is compared, parameter order included. The ampersand of the key arrives as %26.
  EXPECT_EQ(requests[0].query,
            "version=2&method=get&format=json&stations[]=STATIC0479&start=2024-01-01&end=2024-01-07&token=CLE%2642");
  const auto times = fakes::infoclimat_request_times(server_);
  ASSERT_EQ(times.size(), 3u);
  // Measured on the server side: consecutive requests are at least 1010 ms apart, so the three
  // windows make this test last over two seconds.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(1010));
  EXPECT_EQ(counted(), 3u);
}

// Each queued scenario answers the next request. The running count shows which failures use up
// quota: a refused or failed request does, a check that stops before sending does not.
TEST_F(InfoclimatClient, RefusalsAndErrors) {
  server_.queue(fakes::kInfoclimatService, scenario(403, "Wrong IP address", "text/plain"));
  auto wrong_ip = fetch_infoclimat_hours("S", day("2024-01-01"), day("2024-01-01"), options_);
  ASSERT_FALSE(wrong_ip);
  EXPECT_EQ(wrong_ip.error().kind, Kind::Auth);
  EXPECT_TRUE(wrong_ip.error().text.ends_with("Réponse brute du serveur : « Wrong IP address »"));

  // A refusal can come with status 200, so the body has to be examined before it is treated as
  // data.
  server_.queue(fakes::kInfoclimatService, scenario(200, "{\"error\":\"UNAUTHORIZED\"}"));
  auto unauthorized = fetch_infoclimat_hours("S", day("2024-01-01"), day("2024-01-01"), options_);
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().kind, Kind::Auth);

  // With an empty body there is nothing to quote, so the message must leave out the raw answer
  // part instead of showing empty quotes.
  server_.queue(fakes::kInfoclimatService, scenario(401, ""));
  auto empty = fetch_infoclimat_hours("S", day("2024-01-01"), day("2024-01-01"), options_);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text.starts_with("La clé d'API Infoclimat a été refusée."));
  EXPECT_EQ(empty.error().text.find("Réponse brute"), std::string::npos);

  // The error keeps the first 300 characters of the body. The key follows 1000 filler characters,
  // so it falls outside the part that is kept.
  server_.queue(fakes::kInfoclimatService, scenario(500, std::string(1000, 'x') + "CLE&42"));
  auto failed = fetch_infoclimat_hours("S", day("2024-01-01"), day("2024-01-01"), options_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Http);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(failed.error().body, std::string(300, 'x'));
  EXPECT_EQ(counted(), 4u);

  // The key option holds either a key or an error, whose help text is appended to the message. The
  // dates are also reversed here, which shows that the key is checked before the period.
  options_.key = err(std::string("Aide."));
  auto no_key = fetch_infoclimat_hours("S", day("2024-01-02"), day("2024-01-01"), options_);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().display(), "Aucune clé d'API Infoclimat trouvée. Aide.");
  options_.key = std::string("CLE");
  auto backwards = fetch_infoclimat_hours("S", day("2024-01-02"), day("2024-01-01"), options_);
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().display(),
            "Période invalide : la date de fin (2024-01-01) précède la date de début (2024-01-02).");
  // Neither the missing key nor the reversed period sent anything, so the count is still 4.
  EXPECT_EQ(counted(), 4u);

  // Nothing is expected to listen on this port. The attempt is counted even though no answer comes
  // back, which takes the count from 4 to 5.
  options_.base_url = "http://127.0.0.1:1";
  auto unreachable = fetch_infoclimat_hours("S", day("2024-01-01"), day("2024-01-01"), options_);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, Kind::Network);
  EXPECT_EQ(counted(), 5u);
}

// The second window lacks the station and is passed over, yet it stays in the list of windows. The
// third answer is wider than its window and is not trimmed to it: 168 records from the first plus
// 216 from the third make 384, and removing the 24 repeated on 01-07 leaves 360, the full period.
TEST_F(InfoclimatClient, SkippedWindowAndFailureMidway) {
  server_.queue(fakes::kInfoclimatService, scenario(200, fakes::infoclimat_answer("S", "2024-01-01", "2024-01-07")));
  server_.queue(fakes::kInfoclimatService, scenario(200, R"({"hourly":{"AUTRE":[]}})"));
  server_.queue(fakes::kInfoclimatService, scenario(200, fakes::infoclimat_answer("S", "2024-01-07", "2024-01-15")));
  auto hours = fetch_infoclimat_hours("S", day("2024-01-01"), day("2024-01-15"), options_);
  ASSERT_TRUE(hours) << hours.error().display();
  EXPECT_EQ(hours->windows.size(), 3u);
  EXPECT_EQ(hours->records.size(), 15u * 24u);
  EXPECT_EQ(hours->duplicates_removed, 24u);  // 01-07 answered by the first and third windows
  EXPECT_EQ(counted(), 3u);
}

// Adds to the import database fixture a way to get answers through the real reader, so the store
// receives the structures a fetch would give it.
class InfoclimatStore : public import::testing::ImportDb {
 protected:
  // Both dates are included and the data is hourly: one day gives 24 records, a week 168.
  InfoclimatAnswer answer_for(const std::string& start, const std::string& end) {
    auto a = parse_infoclimat_response(fakes::infoclimat_answer("S", start, end), std::string_view("S"));
    EXPECT_TRUE(a);
    return *a;
  }
  // Reloads the point on each call, so a change made in the database by the test is seen. The row
  // "pt" must already exist.
  store::Point point() { return *store::load_point(*db_, "pt"); }
};

// Without a series the store creates one; with a series it merges into it. The instant passed in
// ends up as last_api_fetch_at, first 1000 and then 2000.
TEST_F(InfoclimatStore, NewSeriesThenUpsertAndDuplicate) {
  auto first = store_infoclimat_measurements(*db_, point(), store::SeriesRole::Primary, answer_for("2024-01-01", "2024-01-01"),
                                             std::nullopt, std::nullopt, std::nullopt, UtcInstant{1000, 0}, false);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->report());
  EXPECT_EQ(first->report()->imported_count, 24u);
  EXPECT_TRUE(first->report()->content_fingerprint);
  EXPECT_EQ(scalar("SELECT source_type || '|' || station_id || '|' || last_api_fetch_at || '|' || data_license || "
                   "'|' || raw_timestamp_was_utc FROM logger_series"),
            "InfoclimatApi|S|1000|CC BY-NC 4.0|1");

  // The result wraps an optional: the outer test is for a failed query, the inner one for no such
  // series. last_measurement_utc below is read the same way.
  auto series = find_infoclimat_series(*db_, "pt", "S");
  ASSERT_TRUE(series && *series);
  auto week = store_infoclimat_measurements(*db_, point(), store::SeriesRole::Primary, answer_for("2024-01-01", "2024-01-07"),
                                            *series, std::nullopt, std::nullopt, UtcInstant{2000, 0}, false);
  ASSERT_TRUE(week) << week.error().display();
  // The week has 168 hours, of which 24 were stored by the first call with equal values, so 144
  // are new and none is updated.
  EXPECT_EQ(week->report()->imported_count, 144u);
  EXPECT_EQ(week->report()->unchanged_count, 24u);
  EXPECT_EQ(week->report()->updated_count, 0u);
  // A fingerprint is reported when a series is created, not when rows are merged into an existing
  // one.
  EXPECT_FALSE(week->report()->content_fingerprint);
  EXPECT_EQ(week->report()->stats.measurement_count, 168u);
  EXPECT_EQ(scalar("SELECT last_api_fetch_at FROM logger_series"), "2000");
  auto last = last_measurement_utc(*db_, (*series)->id);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(format_utc_rfc3339(**last), "2024-01-07T23:00:00Z");

  // The first day again with no series given: it is reported as a duplicate although the series
  // has since grown to a week.
  auto again = store_infoclimat_measurements(*db_, point(), store::SeriesRole::Primary, answer_for("2024-01-01", "2024-01-01"),
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->duplicate());
}

// Values that are not a number or out of range give the default of 60. The upper bound 10080, one
// week in minutes, is itself accepted while 10081 is not. Surrounding spaces and a leading plus
// sign are tolerated.
TEST_F(InfoclimatStore, RefreshMinutesSetting) {
  for (auto [stored, expected] : std::vector<std::pair<const char*, std::int64_t>>{
           {"0", 60}, {"10081", 60}, {"abc", 60}, {" 30 ", 30}, {"+10080", 10080}}) {
    ASSERT_TRUE(store::set_app_setting(*db_, kInfoclimatRefreshSetting, stored));
    EXPECT_EQ(*load_infoclimat_refresh_minutes(*db_), expected) << stored;
  }
}

// The sample gathers what an export may put around its data: a byte order mark, # lines with the
// station name and licence, upper-case column names and a line of units under them. None of it may
// yield a record or a warning. The licence line is split into text and link, and the position
// comes from the complements of the rows, decimal comma included.
TEST(InfoclimatCsv, ExportWithMetadataUnitsAndStations) {
  std::string csv = "# STATIC0479: Villard-de-Lans\n# Licence CC BY-NC: https://lic\nSTATION_ID;DH_UTC;TEMPERATURE;HUMIDITE;COMPLEMENTS\n;;degC;%;\n";
  for (int h = 0; h < 24; ++h)
    csv += "STATIC0479;2024-01-01 " + std::string(h < 10 ? "0" : "") + std::to_string(h) + ":00:00;1,5;80;{\"lat\":45.1,\"lon\":\"5,5\"}\n";
  auto r = parse_infoclimat_csv("\xEF\xBB\xBF" + csv, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->records.size(), 24u);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_TRUE(r->from_csv);
  ASSERT_TRUE(r->station);
  EXPECT_EQ(r->station->name, "Villard-de-Lans");
  EXPECT_EQ(r->station->longitude, 5.5);
  EXPECT_EQ(r->station->license, "Licence CC BY-NC");
  EXPECT_EQ(r->station->license_url, "https://lic");

  const std::string two = "station_id;dh_utc;temperature\nA;2024-01-01 00:00;1\nB;2024-01-01 00:00;2\nA;;3\nA\n";
  auto several = parse_infoclimat_csv(two, std::nullopt);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().kind, Kind::Api);
  EXPECT_TRUE(several.error().text.starts_with("le fichier contient 2 stations (A, B)."));
  auto only_a = parse_infoclimat_csv(two, std::string_view("A"));
  ASSERT_TRUE(only_a);
  EXPECT_EQ(only_a->records.size(), 1u);
  ASSERT_EQ(only_a->warnings.size(), 2u);
  EXPECT_EQ(only_a->warnings[0].line_number, 4u);
  EXPECT_EQ(only_a->warnings[0].reason, "horodatage dh_utc illisible (attendu « AAAA-MM-JJ HH:MM:SS »)");
  EXPECT_EQ(only_a->warnings[1].raw_line, "?");
  auto other = parse_infoclimat_csv(two, std::string_view("C"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::StationAbsente);

  // Without a station_id column, the id is taken from the # line; the space after # is optional.
  auto metadata_station = parse_infoclimat_csv("#STATIC0479: Villard\ndh_utc;temperature\n2024-01-01 00:00;1\n", std::nullopt);
  ASSERT_TRUE(metadata_station);
  EXPECT_EQ(metadata_station->station_id, "STATIC0479");
  // A missing heading is reported with Kind::Json even though the input is CSV, so callers cannot
  // tell the format from the kind.
  auto no_header = parse_infoclimat_csv("a;b\n1;2\n", std::nullopt);
  ASSERT_FALSE(no_header);
  EXPECT_EQ(no_header.error().kind, Kind::Json);
  // Empty text splits into one empty field, not into an empty list.
  EXPECT_EQ(split_semicolon_fields(""), std::vector<std::string_view>{""});
}

// Number parsers often accept these spellings, or overflow to infinity as with 1e999. The same
// rows are built as CSV and as JSON to hold both readers to one rule. The nan in the first row is
// a humidity: it is dropped without costing the row its temperature.
TEST_F(InfoclimatStore, TemperaturesThatAreNoNumberSkipTheirRowWithAWarning) {
  const char* bad[] = {"nan", "NaN", "inf", "-inf", "+Infinity", "1e999"};
  std::string csv = "station_id;dh_utc;temperature;humidite\nS;2024-01-01 00:00;1,5;nan\n";
  // A JSON number too large for a double is refused by the JSON reader itself; as text it is a row.
  std::string json = R"({"hourly":{"S":[{"dh_utc":"2024-01-01 00:00:00","temperature":1.5},)";
  // Bad rows take the hours from 01 and the closing row has 09:00, so the list can hold at most
  // eight entries before two rows share an instant.
  int hour = 1;
  for (const char* t : bad) {
    csv += "S;2024-01-01 0" + std::to_string(hour) + ":00;" + t + ";80\n";
    json += R"({"dh_utc":"2024-01-01 0)" + std::to_string(hour) + R"(:00:00","temperature":")" + t + "\"},";
    ++hour;
  }
  // This row ends before the humidity column and is still accepted.
  csv += "S;2024-01-01 09:00;-2\n";
  json += R"({"dh_utc":"2024-01-01 09:00:00","temperature":"-2"}]}})";

  auto read = parse_infoclimat_response(json, std::nullopt);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->records.size(), 2u);
  EXPECT_EQ(read->warnings.size(), std::size(bad));

  InfoclimatImportPayload p{"pt", csv, "export.csv", "Primary", std::nullopt, std::nullopt, false, false};
  auto imported = import_infoclimat_file(*db_, p);
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(imported->report()->imported_count, 2u);
  ASSERT_EQ(imported->report()->warnings.size(), std::size(bad));
  for (const auto& w : imported->report()->warnings)
    EXPECT_EQ(w.reason, "aucune température exploitable sur cet enregistrement") << w.raw_line;
  // COUNT skips NULL, so 0 shows that the nan humidity was stored as absent. The 80 of the refused
  // rows is not stored either.
  EXPECT_EQ(scalar("SELECT group_concat(temperature_celsius, ' ') || '|' || COUNT(humidity_percent) FROM measurements"),
            "1.5 -2.0|0");
}

// One payload is changed step by step, so each import depends on the rows left by the one before.
TEST_F(InfoclimatStore, FileImportAppendsOrCreates) {
  const std::string csv = "station_id;dh_utc;temperature\nS;2024-01-01 00:00;1\nS;2024-01-01 01:00;2\n";
  InfoclimatImportPayload p{"pt", csv, "export.csv", "Primary", std::nullopt, std::nullopt, false, false};
  auto created = import_infoclimat_file(*db_, p);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->report()->imported_count, 2u);
  // A file import keeps the file name and leaves last_api_fetch_at NULL, because no request was
  // made.
  EXPECT_EQ(scalar("SELECT raw_file_reference || '|' || (last_api_fetch_at IS NULL) FROM logger_series"), "export.csv|1");
  // Appending sends the whole file again with one more row: the two known rows count as unchanged,
  // one is added and no second series appears.
  p.append_to_existing = true;
  p.content += "S;2024-01-01 02:00;3\n";
  auto appended = import_infoclimat_file(*db_, p);
  ASSERT_TRUE(appended) << appended.error().display();
  EXPECT_EQ(appended->report()->imported_count, 1u);
  EXPECT_EQ(appended->report()->unchanged_count, 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM logger_series"), "1");
  // With appending off, the original content is recognised as a duplicate even though its series
  // now holds a third row.
  p.append_to_existing = false;
  p.content = csv;
  auto duplicate = import_infoclimat_file(*db_, p);
  ASSERT_TRUE(duplicate);
  EXPECT_TRUE(duplicate->duplicate());
  // The only row has no temperature, so there is nothing to store and the import fails instead of
  // creating an empty series.
  p.content = "station_id;dh_utc;temperature\nS;2024-01-01 00:00;\n";
  auto nothing = import_infoclimat_file(*db_, p);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().display(), "Aucune mesure exploitable dans ce fichier : rien n'a été enregistré.");
}

}  // namespace
}  // namespace nvs::network

namespace nvs::network {
namespace {

// The same fetch directly and through a real sshd on loopback: same records, one journal line a request.
class InfoclimatRelayed : public nvs::testing::WithSshd<InfoclimatClient> {
 protected:
  // Starts from the settings of the test sshd and adds a device identity. Its id and the number 3
  // are what the journal line is searched for later. The enabled flag has to be set for the relay
  // to be used.
  relay::SshRelaySettings relay_settings() const {
    relay::SshRelaySettings s = sshd_settings();
    s.identite = relay::AppareilIdentite{"00ff00ff00ff00ff", "Poste", 3};
    s.enabled = true;
    return s;
  }
  // The journal lies under the home folder of the sshd side, so it records what reached the far
  // end of the connection.
  std::filesystem::path journal() const { return sshd_home() / "nvs-relais" / "journal" / "appels.log"; }
};

// Ten days make two windows, so each fetch sends two requests. The direct one leaves no journal
// line, hence 2 lines but 4 requests at the server and 4 in the counter: the relayed requests are
// counted like the others.
TEST_F(InfoclimatRelayed, SameRecordsAndOneJournalLinePerRequest) {
  sshd_->set_command_path("/usr/bin:/bin");
  // Clears earlier lines so the count below covers this test alone; removing a file that does not
  // exist is not an error.
  std::filesystem::remove(journal());
  auto direct = fetch_infoclimat_hours("STATIC0479", day("2024-01-01"), day("2024-01-10"), options_);
  ASSERT_TRUE(direct) << direct.error().display();
  options_.relay = relay_settings();
  auto relayed = fetch_infoclimat_hours("STATIC0479", day("2024-01-01"), day("2024-01-10"), options_);
  ASSERT_TRUE(relayed) << relayed.error().display();
  ASSERT_EQ(relayed->records.size(), direct->records.size());
  // Equal sizes were asserted just before, so the index is valid in both lists.
  for (std::size_t i = 0; i < direct->records.size(); ++i) {
    EXPECT_EQ(relayed->records[i].timestamp_utc, direct->records[i].timestamp_utc);
    EXPECT_EQ(relayed->records[i].temperature, direct->records[i].temperature);
    EXPECT_EQ(relayed->records[i].rssi, direct->records[i].rssi);
  }
  const std::string lines = nvs::testing::read_file(journal());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_NE(lines.find(" 00ff00ff00ff00ff 3 "), std::string::npos);
  EXPECT_EQ(server_.requests(fakes::kInfoclimatService).size(), 4u);
  EXPECT_EQ(counted(), 4u);
}

}  // namespace
}  // namespace nvs::network
