#pragma once
// The Infoclimat open-data endpoint of the fake server: hourly records of the station asked for,
// one per hour of every day from `start` to `end`; arrival instants kept for pacing checks.

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace nvs::fakes {

inline constexpr const char* kInfoclimatService = "infoclimat";

// GET /opendata/. A station id beginning with "ABSENT" is left out of the answer; the key "refused"
// gets a 403 "Wrong IP address". Temperatures: hour of day / 2 + day of month / 10.
void add_infoclimat_service(FakeServer& server);

// The answer the default route gives for one station and period ("YYYY-MM-DD" both).
std::string infoclimat_answer(const std::string& station, const std::string& start, const std::string& end);

// Steady-clock arrival instants of the service's requests on this server, in order.
std::vector<std::chrono::steady_clock::time_point> infoclimat_request_times(const FakeServer& server);

// The value of one query parameter (percent-decoded), empty when absent.
std::string query_value(const std::string& query, const std::string& name);

}  // namespace nvs::fakes
