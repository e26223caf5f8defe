#pragma once
// The maker's extension downloads on the fake server: the catalogue document and the archives it
// points to, both published by the test.

#include <string>

#include "fakes/fake_server.h"

namespace nvs::fakes {

inline constexpr const char* kCatalogueService = "catalogue";

// GET /nvs/downloads/extensions/catalogue.json answers the published catalogue (404 until one is);
// GET /nvs/downloads/extensions/{name} answers the published archive (404 when none).
// Publishing from outside the process: PUT /__catalogue/downloads/{name} with the raw body
// ("catalogue.json" for the catalogue).
void add_catalogue_service(FakeServer& server);

// Publishes a file under /nvs/downloads/extensions/ ("catalogue.json" is the catalogue).
void publish_download(FakeServer& server, const std::string& name, std::string body);

}  // namespace nvs::fakes
