/*
 * Serves downloads from memory: a test publishes a body under a name, by direct call or through
 * the PUT route, and the GET route hands it back. The files are kept apart by server, and one
 * mutex guards them all because requests and the test may touch them at once.
 */
#include "fakes/fake_catalogue.h"

#include <map>
#include <mutex>

namespace nvs::fakes {

namespace {

// Published files per server.
std::mutex files_mutex;
std::map<const FakeServer*, std::map<std::string, std::string>> published;

}  // namespace

void publish_download(FakeServer& server, const std::string& name, std::string body) {
  std::lock_guard lock(files_mutex);
  published[&server][name] = std::move(body);
}

void add_catalogue_service(FakeServer& server) {
  server.add_service(
      kCatalogueService,
      {Route{"GET", "/nvs/downloads/extensions/([A-Za-z0-9._-]+)",
             [](const RecordedRequest& r, FakeServer& s) {
               std::lock_guard lock(files_mutex);
               Scenario answer;
               // Looking up a server that has published nothing creates its empty map, so the
               // request simply falls through to the 404.
               auto& files = published[&s];
               auto it = files.find(r.captures.at(0));
               if (it == files.end()) {
                 answer.status = 404;
                 answer.body = "{}";
                 return answer;
               }
               answer.body = it->second;
               answer.content_type = r.captures.at(0).ends_with(".json") ? "application/json" : "application/zip";
               return answer;
             }},
       Route{"PUT", "/__catalogue/downloads/([A-Za-z0-9._-]+)", [](const RecordedRequest& r, FakeServer& s) {
               // The mutex is not taken here because publish_download takes it, and std::mutex
               // can't be locked twice by one thread.
               publish_download(s, r.captures.at(0), r.body);
               Scenario answer;
               answer.status = 204;
               return answer;
             }}});
}

}  // namespace nvs::fakes
