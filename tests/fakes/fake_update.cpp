/*
 * Answers update checks with 204 by default, and builds the 200 answer that a test queues under
 * kUpdateService to make the same route offer a version.
 */
#include "fakes/fake_update.h"

namespace nvs::fakes {

void add_update_service(FakeServer& server) {
  server.add_service(kUpdateService,
                     {Route{"GET", "/nvs/api/v1/update/linux/x86_64/[^/]+", [](const RecordedRequest&, FakeServer&) {
                              Scenario s;
                              s.status = 204;
                              return s;
                            }}});
}

Scenario update_offer_scenario(const std::string& version, const std::string& url, const std::string& notes,
                               const std::string& pub_date) {
  Json j = Json::object();
  j["version"] = version;
  j["url"] = url;
  // Empty notes or dates are left out of the JSON instead of being sent as empty strings.
  if (!notes.empty()) j["notes"] = notes;
  if (!pub_date.empty()) j["pub_date"] = pub_date;
  Scenario s;
  s.body = j.dump();
  return s;
}

}  // namespace nvs::fakes
