/*
 * Answers hourly weather requests with records generated from the query parameters, and logs when
 * each request reaches the route handler. The log is a process-wide map from server address to
 * arrival times, behind one mutex: the handler appends to it and infoclimat_request_times copies
 * from it. The generated answer depends only on its arguments, so a test can rebuild the body it
 * expects.
 */
#include "fakes/fake_infoclimat.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "core/time_format.h"

namespace nvs::fakes {

namespace {

std::mutex& times_mutex() {
  static std::mutex m;
  return m;
}
// Returns a bare reference, so callers must hold times_mutex() for as long as they use it.
std::map<const FakeServer*, std::vector<std::chrono::steady_clock::time_point>>& times() {
  static std::map<const FakeServer*, std::vector<std::chrono::steady_clock::time_point>> t;
  return t;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign: "%2C" becomes a comma, while a
    // trailing "%2" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string query_value(const std::string& query, const std::string& name) {
  std::size_t pos = 0;
  // The bound includes the size itself because a trailing "&" leaves pos there, where substr still
  // validly returns an empty pair.
  while (pos <= query.size()) {
    const std::size_t amp = query.find('&', pos);
    const std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const std::size_t eq = pair.find('=');
    // Pairs are split before decoding, so an encoded "%26" stays inside its value, and the name is
    // decoded so that "stations%5B%5D" matches "stations[]". The first match wins.
    if (eq != std::string::npos && percent_decode(pair.substr(0, eq)) == name)
      return percent_decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

std::string infoclimat_answer(const std::string& station, const std::string& start, const std::string& end) {
  Json root = Json::object();
  root["status"] = "OK";
  root["errors"] = Json::array();
  Json st = Json::object();
  st["id"] = station;
  st["name"] = "Station de test";
  st["latitude"] = 45.07;
  // A string with a decimal comma, unlike the numeric latitude above, so a reader has to accept
  // both forms.
  st["longitude"] = "5,55";
  st["elevation"] = 1050;
  st["license"] = Json{{"license", "CC BY-NC 4.0"}, {"url", "https://creativecommons.org/licenses/by-nc/4.0/"}};
  root["stations"] = Json::array({st});
  Json records = Json::array();
  auto first = parse_civil_date(start);
  auto last = parse_civil_date(end);
  // Both days are included, so equal dates give 24 records. An unreadable date or an end before
  // the start leaves the list empty.
  if (first && last)
    for (std::int64_t d = days_from_civil(*first); d <= days_from_civil(*last); ++d) {
      const CivilDate day = civil_from_days(d);
      for (int h = 0; h < 24; ++h) {
        char when[32];
        std::snprintf(when, sizeof when, "%s %02d:00:00", format_civil_date(day).c_str(), h);
        Json r = Json::object();
        r["id_station"] = station;
        r["dh_utc"] = when;
        // Integer division and the last digit of the day: 13:00 on the 24th gives "6,4", and the
        // 10th gives a decimal of 0.
        r["temperature"] = std::to_string(h / 2) + "," + std::to_string(day.day % 10);
        r["humidite"] = 80;
        r["complements"] = "{\"rssi\": -87, \"batt\": \"3,6\"}";
        records.push_back(std::move(r));
      }
    }
  Json hourly = Json::object();
  // An absent station loses only its hourly entry; it is still listed under "stations".
  if (!station.starts_with("ABSENT")) hourly[station] = std::move(records);
  // This key sits beside the station ids, so code walking "hourly" must not take it for a station.
  hourly["_params"] = Json::array({"temperature", "humidite"});
  root["hourly"] = std::move(hourly);
  return root.dump();
}

void add_infoclimat_service(FakeServer& server) {
  server.add_service(kInfoclimatService,
                     {Route{"GET", "/opendata/?", [](const RecordedRequest& req, FakeServer& s) {
                              {
                                std::lock_guard lock(times_mutex());
                                // Logged before the token is checked, so refused requests count
                                // too.
                                times()[&s].push_back(std::chrono::steady_clock::now());
                              }
                              Scenario out;
                              if (query_value(req.query, "token") == "refused") {
                                out.status = 403;
                                out.body = "Wrong IP address";
                                out.content_type = "text/plain";
                                return out;
                              }
                              out.body = infoclimat_answer(query_value(req.query, "stations[]"),
                                                           query_value(req.query, "start"),
                                                           query_value(req.query, "end"));
                              return out;
                            }}});
}

std::vector<std::chrono::steady_clock::time_point> infoclimat_request_times(const FakeServer& server) {
  std::lock_guard lock(times_mutex());
  // Using find rather than indexing avoids adding an entry for a server that has logged nothing.
  auto it = times().find(&server);
  return it == times().end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

}  // namespace nvs::fakes
