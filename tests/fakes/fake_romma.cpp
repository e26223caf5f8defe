/*
 * Serves a single weather station reading stamped in Paris local time. The route handler picks a
 * recent UTC instant and hands it to romma_station, which converts it to local date and time
 * strings and can also be called directly for other stations.
 */
#include "fakes/fake_romma.h"

#include <cstdio>

#include "core/helpers.h"
#include "core/time_format.h"
#include "network/romma_live.h"

namespace nvs::fakes {

Json romma_station(const std::string& id, const std::string& name, std::int64_t utc_seconds, double temperature) {
  const std::int32_t year = civil_from_days(utc_seconds / 86400).year;
  // Summer time includes its March start and excludes its October end, both compared in UTC.
  const bool summer = network::last_sunday_0100_utc(year, 3) <= utc_seconds &&
                      utc_seconds < network::last_sunday_0100_utc(year, 10);
  const std::int64_t local = utc_seconds + (summer ? 7200 : 3600);
  // Date and time are split after the offset is added, so 22:30 UTC on 30 June becomes 00:30 on 1
  // July.
  const CivilDate d = civil_from_days(local / 86400);
  const std::int64_t s = local % 86400;
  char date[16];
  char time[8];
  std::snprintf(date, sizeof date, "%02u/%02u/%04d", d.day, d.month, d.year);
  std::snprintf(time, sizeof time, "%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60));
  Json j = Json::object();
  j["id_station"] = id;
  j["station"] = name;
  j["departement"] = "38";
  j["altitude"] = "1180";
  j["is_valide"] = 1;
  j["date"] = date;
  j["heure"] = time;
  j["temperature"] = temperature;
  j["humidite"] = "87";
  j["vent_direction"] = "NNE";
  return j;
}

void add_romma_service(FakeServer& server) {
  server.add_service(kRommaService, {Route{"GET", "/api_export\\.php/?", [](const RecordedRequest&, FakeServer&) {
                                           const std::int64_t now = now_utc().time_since_epoch().count();
                                           Scenario s;
                                           // Rounds down to a ten-minute mark, then steps back one
                                           // more: at 12:07 the reading is dated 11:50.
                                           s.body = Json::array({romma_station("133", "Col de test",
                                                                               now - now % 600 - 600, 4.5)})
                                                        .dump();
                                           return s;
                                         }}});
}

}  // namespace nvs::fakes
