/*
 * Runs the live ROMMA client against a local HTTP server, reads station JSON from literals, and
 * stores hand-made answers in a test database. The RommaLive tests set the clock, status and body
 * that the next fetch will meet, then count how many calls reach the server. The live cache is
 * shared by the whole process, so it is emptied around each of these tests and again wherever a
 * test needs a fresh start. The parser and storage tests work without the network, with times
 * given as UTC seconds.
 */
#include "network/romma_live.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/time_format.h"
#include "import/import_fixture.h"
#include "network/romma_import.h"
#include "network/romma_refresh.h"
#include "store/settings.h"
#include "support/local_http_server.h"

namespace nvs::network {
namespace {

// The ampersand and the space must be percent-encoded in a query, so the key has two spellings,
// raw and "k%26y%2042", and both have to be masked in messages.
constexpr const char* kKey = "k&y 42";

// A text that does not parse records a failure but lets the test go on with 0.
std::int64_t at(const char* rfc3339) {
  auto t = parse_utc_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? t->seconds : 0;
}

// A ROMMA export endpoint whose answer the test sets, counting the calls it receives.
class RommaLive : public ::testing::Test {
 protected:
  void SetUp() override {
    *lock_romma_live_cache() = {};
    // The handler reads status_ and body_ when a request arrives, so a test can change them after
    // the server has started. It runs outside the test's thread, hence the atomic counter.
    server_->Get("/api_export.php/", [this](const httplib::Request& req, httplib::Response& res) {
      ++calls_;
      last_query_key_ = req.get_param_value("apikey");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.start();
    options_.base_url = server_.url();
    // The client asks for the time through this function, so a test moves time by changing now_
    // and never has to sleep.
    options_.now = [this] { return now_; };
  }
  void TearDown() override { *lock_romma_live_cache() = {}; }

  // Wraps the key as a successful Result. The case where the key itself is an error calls
  // fetch_romma_live directly.
  Result<RommaLiveAnswer, RommaApiError> fetch(std::optional<std::int64_t> persisted = std::nullopt,
                                               std::string key = kKey) {
    return fetch_romma_live(Result<std::string, std::string>(std::move(key)), persisted, options_);
  }

  testing::LocalHttpServer server_;
  RommaLiveOptions options_;
  std::int64_t now_ = 1'750'000'000;
  int status_ = 200;
  std::string body_ = "[]";
  std::atomic<int> calls_{0};
  std::string last_query_key_;
};

TEST_F(RommaLive, TenMinuteRuleCacheAndRefusals) {
  // The temperature is text with a decimal comma, and "12,5" must come out as 12.5.
  body_ = R"([{"id_station":"133","station":"Col","date":"15/06/2025","heure":"12:00","is_valide":1,"temperature":"12,5"}])";
  auto first = fetch();
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The server has decoded the parameter, so equality shows that the ampersand did not cut the key
  // short.
  EXPECT_EQ(last_query_key_, kKey);
  EXPECT_FALSE(first->from_cache);
  ASSERT_EQ(first->stations.size(), 1u);
  EXPECT_EQ(first->stations[0].temperature_celsius, 12.5);

  // One second short of 600: the stored answer is served with its first fetch time, and the server
  // sees no second call.
  now_ += 599;
  auto cached = fetch();
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->from_cache);
  EXPECT_EQ(cached->fetched_at, first->fetched_at);
  EXPECT_EQ(calls_, 1);

  // At exactly 600 seconds the stored answer no longer serves and a new call goes out.
  now_ += 1;
  ASSERT_TRUE(fetch().ok());
  EXPECT_EQ(calls_, 2);

  // A failed call counts: the same key is refused until 10 minutes have passed.
  now_ += 600;
  status_ = 500;
  // The page is 6 + 400 + 7 = 413 characters long, and the error keeps the first 300 at most.
  body_ = "<html>" + std::string(400, 'x') + "</html>";
  auto failed = fetch();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, RommaApiError::Kind::Http);
  EXPECT_EQ(failed.error().body.size(), 300u);
  const auto last_fail = now_;
  // 595 seconds remain, a little under 10 minutes. The wait is rounded up, so the message never
  // announces a time that is too early.
  now_ = last_fail + 5;
  EXPECT_EQ(fetch().error().minutes, 10);
  // 59 seconds remain, which round up to 1 minute and not down to 0.
  now_ = last_fail + 541;
  EXPECT_EQ(fetch().error().text(),
            "Dernier appel à ROMMA il y a moins de 10 minutes : prochain appel possible dans 1 minute(s). ROMMA "
            "publie au pas de 10 minutes.");
  EXPECT_EQ(calls_, 3);

  // The clock set back by 11 minutes calls again.
  status_ = 200;
  body_ = "[]";
  // The remembered call now lies 660 seconds in the future. It must not block the client until the
  // clock catches up.
  now_ = last_fail - 660;
  EXPECT_TRUE(fetch().ok());
  EXPECT_EQ(calls_, 4);

  // After a restart, a persisted call 3 minutes old refuses even a new key.
  *lock_romma_live_cache() = {};
  // The cache is empty, so only the persisted time can refuse: 600 - 180 = 420 seconds, or 7
  // minutes. The call count stays at 4.
  EXPECT_EQ(fetch(now_ - 180, "autre").error().minutes, 7);
  EXPECT_EQ(calls_, 4);
}

// The status alone does not decide the kind: four of these refusals arrive with status 200 and are
// told apart by their body. The last three cases also carry the key, raw, encoded or both, and
// expect *** in its place.
TEST_F(RommaLive, AnswersAreClassifiedAndTheKeyNeverShows) {
  const struct {
    int status;
    std::string body;
    RommaApiError::Kind kind;
    const char* text_part;
  } kCases[] = {
      {401, R"("no user associated or apikey invalid")", RommaApiError::Kind::CleRefusee, "ROMMA a refusé la clé"},
      {200, "Type error", RommaApiError::Kind::TypeInconnu, "Type error"},
      {200, R"({"a":1})", RommaApiError::Kind::Format, "un tableau de stations était attendu"},
      {200, R"("erreur interne apikey=k%26y%2042 ici")", RommaApiError::Kind::Api, "apikey=*** ici"},
      {200, "<p>k&y 42 k%26y%2042</p>", RommaApiError::Kind::Format, "« <p>*** ***</p> »"},
      {503, "busy k&y 42", RommaApiError::Kind::Http, "HTTP 503 : busy ***"},
  };
  // The clock stands still here, so without emptying the cache each case after the first would be
  // refused by the ten-minute rule before reaching the server.
  for (const auto& c : kCases) {
    *lock_romma_live_cache() = {};
    status_ = c.status;
    body_ = c.body;
    auto r = fetch();
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    EXPECT_NE(r.error().text().find(c.text_part), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find(kKey), std::string::npos);
  }
  // With an empty key there is no text to search for. The apikey parameter is still masked, in
  // upper case too, and only up to the next ampersand.
  EXPECT_EQ(mask_romma_key("GET ?APIKEY=abc&x=1", ""), "GET ?APIKEY=***&x=1");

  *lock_romma_live_cache() = {};
  status_ = 200;
  // A UTF-8 byte order mark and spaces before the JSON are accepted, and an empty list is an
  // answer without warnings, not an error.
  body_ = "\xEF\xBB\xBF  []";
  auto bom = fetch();
  ASSERT_TRUE(bom.ok());
  EXPECT_TRUE(bom->stations.empty() && bom->warnings.empty());

  // The text of the key's own error is appended to the fixed sentence.
  auto no_key = fetch_romma_live(Result<std::string, std::string>(err(std::string("Aide."))), std::nullopt, options_);
  EXPECT_EQ(no_key.error().text(), "Aucune clé d'API ROMMA n'est configurée. Aide.");
}

TEST(RommaStations, ParisTimeFieldsAndWarnings) {
  // The brackets are added here, so a text holding a comma between two values gives an array of
  // two elements.
  const auto read_one = [](const std::string& element, std::int64_t now) {
    RommaLiveAnswer answer;
    read_romma_stations(Json::parse("[" + element + "]"), now, answer);
    return answer;
  };
  // Returns the optional timestamp. The call to at(0) also requires that a station with an
  // unusable time stays in the answer.
  const auto stamp = [&](const char* date, const char* time, std::int64_t now) {
    auto a = read_one(std::string(R"({"id_station":"1","date":")") + date + R"(","heure":")" + time + R"("})", now);
    return a.stations.at(0).timestamp_utc;
  };
  const std::int64_t summer_now = at("2025-07-01T00:00:00Z");
  // Clocks jump from 02:00 to 03:00 that night, so 02:30 has no UTC equivalent. The reading loses
  // its timestamp and a warning says why.
  EXPECT_FALSE(stamp("30/03/2025", "02:30", summer_now));
  EXPECT_EQ(read_one(R"({"id_station":"1","station":"Col","date":"30/03/2025","heure":"02:30"})", summer_now).warnings,
            (std::vector<std::string>{"Col : 30/03/2025 02:30 n'existe pas à Paris (passage à l'heure d'été), mesure ignorée."}));
  // 02:30 happens twice that night, at 00:30Z and at 01:30Z. At 01:15Z the later one is 15 minutes
  // ahead and is taken; at 00:20Z it would be 70 minutes ahead, so the earlier one is taken.
  EXPECT_EQ(stamp("26/10/2025", "02:30", at("2025-10-26T01:15:00Z")), at("2025-10-26T01:30:00Z"));
  EXPECT_EQ(stamp("26/10/2025", "02:30", at("2025-10-26T00:20:00Z")), at("2025-10-26T00:30:00Z"));
  // A two-digit year is read as 2025, seconds are kept, and the winter offset of one hour gives
  // 09:00:30Z.
  EXPECT_EQ(stamp("05/03/25", "10:00:30", summer_now), at("2025-03-05T09:00:30Z"));
  EXPECT_FALSE(stamp("05/03/1999", "10:00", summer_now));
  const std::int64_t noon = at("2025-06-15T10:00:00Z");  // 12:00 in Paris
  // A reading may be up to 15 minutes ahead of the clock; at 16 minutes its time is dropped.
  EXPECT_TRUE(stamp("15/06/2025", "12:15", noon));
  EXPECT_FALSE(stamp("15/06/2025", "12:16", noon));
  EXPECT_EQ(last_sunday_0100_utc(2025, 3), at("2025-03-30T01:00:00Z"));
  EXPECT_EQ(last_sunday_0100_utc(2024, 10), at("2024-10-27T01:00:00Z"));

  // Loose types are accepted: a numeric id becomes text, "1" counts as valid, "so" in lower case
  // is south-west, and the text "null" means no altitude.
  auto fields = read_one(R"({"id_station":133,"is_valide":"1","vent_direction":"so","altitude":"null","pluie_jour":"1,5"})", noon);
  const auto& s = fields.stations.at(0);
  EXPECT_EQ(s.id_station, "133");
  EXPECT_TRUE(s.valide);
  EXPECT_EQ(s.wind_direction_degrees, 225);
  EXPECT_FALSE(s.altitude_m);
  EXPECT_EQ(s.pluie_jour_mm, 1.5);
  // A station is not valid when the flag is 0, and not when the flag is absent either.
  EXPECT_FALSE(read_one(R"({"id_station":"1","is_valide":0})", noon).stations.at(0).valide);
  EXPECT_FALSE(read_one(R"({"id_station":"1"})", noon).stations.at(0).valide);
  // Degrees win over the compass text and are brought back into one turn: 370 - 360 = 10.
  EXPECT_EQ(read_one(R"({"id_station":"1","vent_direction_degres":370,"vent_direction":"N"})", noon)
                .stations.at(0).wind_direction_degrees,
            10);
  // The compass field may itself hold degrees: -90 + 360 = 270.
  EXPECT_EQ(read_one(R"({"id_station":"1","vent_direction":"-90"})", noon).stations.at(0).wind_direction_degrees, 270);
  // Degrees that are not a number leave the compass text in charge.
  for (const char* degres : {"null", R"("")", R"("  ")", R"("NULL")"}) {
    const std::string element = std::string(R"({"id_station":"1","vent_direction_degres":)") + degres +
                                R"(,"vent_direction":"SO"})";
    EXPECT_EQ(read_one(element, noon).stations.at(0).wind_direction_degrees, 225) << degres;
  }
  EXPECT_FALSE(read_one(R"({"id_station":"1","vent_direction_degres":null})", noon).stations.at(0).wind_direction_degrees);
  // Warnings number the elements from 1. A bad element is skipped without losing the rest of the
  // answer.
  EXPECT_EQ(read_one(R"(3, {"station":"x"})", noon).warnings,
            (std::vector<std::string>{"Élément n°1 ignoré : ce n'est pas une station.",
                                      "Élément n°2 ignoré : pas d'id_station."}));

  // Spaces around the id are trimmed. A letter or a ten-digit number gives no address.
  ASSERT_TRUE(romma_station_page_url(" 133 "));
  EXPECT_TRUE(romma_station_page_url(" 133 ")->ends_with("station_24.php?id=133"));
  EXPECT_FALSE(romma_station_page_url("L133"));
  EXPECT_FALSE(romma_station_page_url("1234567890"));
}

class RommaRefresh : public import::testing::ImportDb {
 protected:
  // Builds an answer with one station, fetched 60 seconds after its reading.
  RommaLiveAnswer answer(const std::string& id, std::int64_t t, double temp, bool valid = true) {
    RommaLiveAnswer a;
    RommaLiveStation s;
    s.id_station = id;
    s.valide = valid;
    s.timestamp_utc = t;
    s.temperature_celsius = temp;
    a.stations.push_back(s);
    a.fetched_at = t + 60;
    return a;
  }
  // Flattens the result to "name:status " pairs. Each pair ends with a space, and the order of the
  // points is part of what is compared.
  std::string statuts(const RommaRefreshResult& r) {
    std::string out;
    for (const auto& st : r.stations)
      for (const auto& p : st.points) out += p.point_name + ":" + p.statut + " ";
    return out;
  }
};

TEST_F(RommaRefresh, LiveSeriesPerPointInEveryProject) {
  exec("INSERT INTO projects (id, name, created_at, last_opened_at) VALUES ('q', 'Autre', 1, 1)");
  auto other = import::testing::make_point("pt2", "Adret");
  other.project_id = "q";
  ASSERT_TRUE(store::insert_point(*db_, other).ok());
  // No WHERE clause: the points of both projects get the id, with spaces that must not prevent the
  // match with station 133.
  exec("UPDATE points SET romma_station_id = ' 133 '");

  auto first = store_romma_live_answer(*db_, answer("133", 6000, 4.5));
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(statuts(*first), "Adret:ajoutee Combe:ajoutee ");
  // Counts are per point: one reading stored for two points makes 2.
  EXPECT_EQ(first->inserted, 2u);
  EXPECT_EQ(rows("SELECT label, raw_file_reference, station_id, sample_interval_seconds FROM logger_series"),
            (std::vector<std::string>{"ROMMA en direct|API ROMMA (en direct)|133|600",
                                      "ROMMA en direct|API ROMMA (en direct)|133|600"}));

  EXPECT_EQ(statuts(*store_romma_live_answer(*db_, answer("133", 6000, 4.5))), "Adret:deja_presente Combe:deja_presente ");
  // Same time, other value: the stored reading is updated, and none of the three counters includes
  // it.
  auto corrected = store_romma_live_answer(*db_, answer("133", 6000, 5.0));
  EXPECT_EQ(statuts(*corrected), "Adret:mise_a_jour Combe:mise_a_jour ");
  EXPECT_EQ(corrected->inserted + corrected->already_present + corrected->ignored, 0u);
  // The time is new, but a reading flagged as not valid is not stored.
  EXPECT_EQ(statuts(*store_romma_live_answer(*db_, answer("133", 6600, 5.0, false))), "Adret:ignoree Combe:ignoree ");
  // A station that no point refers to is still listed, with no points under it.
  EXPECT_TRUE(store_romma_live_answer(*db_, answer("7", 6600, 5.0))->stations.at(0).points.empty());
  const Json j = to_json(*corrected);
  EXPECT_EQ(j["attribution"], "Source : ROMMA");
  EXPECT_EQ(j["stations"][0]["points"][0]["detail"], nullptr);
}

TEST_F(RommaRefresh, ReadingHeldByAnArchiveIsNotCopied) {
  exec("UPDATE points SET romma_station_id = '133' WHERE id = 'pt'");
  RommaImportPayload p;
  p.point_id = "pt";
  p.role = "Backup";
  // The archive holds the reading at 6000 with value 3, the same as the live answer below.
  p.content = "Date,heure,timestamp,Temp\n1,2,6000,3\n";
  ASSERT_TRUE(import_romma_archive(*db_, p).ok());
  auto r = store_romma_live_answer(*db_, answer("133", 6000, 3));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(statuts(*r), "Combe:deja_dans_archive ");
  EXPECT_EQ(r->already_present, 1u);
  // The only series is the archive's: no empty live series is created for a reading that is
  // already held.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM logger_series"), (std::vector<std::string>{"1"}));
  auto next = store_romma_live_answer(*db_, answer("133", 6600, 3));
  EXPECT_EQ(statuts(*next), "Combe:ajoutee ");
  // The live series appears with the first reading the archive lacks, and has the same role as the
  // archive.
  EXPECT_EQ(rows("SELECT role FROM logger_series WHERE label = 'ROMMA en direct'"), (std::vector<std::string>{"Backup"}));
}

TEST_F(RommaRefresh, LastCallSettingReadsOnlyWholeSeconds) {
  // Spaces and a plus sign are accepted, and a negative number is read. The last value fits in 64
  // bits but is refused as out of range.
  const struct {
    const char* stored;
    std::optional<std::int64_t> read;
  } kCases[] = {{" +1750000000 ", 1750000000}, {"-5", -5}, {"1.5", std::nullopt}, {"abc", std::nullopt},
                {"99999999999999", std::nullopt}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(store::set_app_setting(*db_, kRommaLastCallSetting, c.stored).ok());
    EXPECT_EQ(*read_romma_last_call(*db_), c.read) << c.stored;
  }
}

}  // namespace
}  // namespace nvs::network
