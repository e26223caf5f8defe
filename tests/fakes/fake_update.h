#pragma once
// The update API of the fake server: GET /nvs/api/v1/update/linux/x86_64/<version>[?channel=beta].

#include <string>

#include "fakes/fake_server.h"

namespace nvs::fakes {

inline constexpr const char* kUpdateService = "update";

// Without a queued scenario the API answers 204 (no update).
void add_update_service(FakeServer& server);

// A 200 answer offering `version` at `url`, with optional notes and publication date.
Scenario update_offer_scenario(const std::string& version, const std::string& url, const std::string& notes = {},
                               const std::string& pub_date = {});

}  // namespace nvs::fakes
