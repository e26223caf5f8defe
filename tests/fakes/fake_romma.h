#pragma once
// The ROMMA export endpoint of the fake server: the live answer of the stations the key opens.

#include <cstdint>
#include <string>

#include "fakes/fake_server.h"

namespace nvs::fakes {

inline constexpr const char* kRommaService = "romma";

// GET /api_export.php/; without a queued scenario it answers one valid station, "133" (Col de test,
// 4,5 °C), dated 10 minutes before the current time in Paris local time.
void add_romma_service(FakeServer& server);

// One station element as ROMMA writes it, dated `utc_seconds` written in Paris local time.
Json romma_station(const std::string& id, const std::string& name, std::int64_t utc_seconds, double temperature);

}  // namespace nvs::fakes
