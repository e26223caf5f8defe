// Every base address override follows one policy: https, or plain http to this machine, never with
// user information; a refused one leaves the default and says so on stderr, in the same words for
// every service. Map requests follow no redirect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "ai/groq.h"
#include "core/identity.h"
#include "fakes/fake_server.h"
#include "map/altitude.h"
#include "map/ign_service.h"
#include "map/tiles.h"
#include "net/server_origin.h"
#include "network/infoclimat_client.h"
#include "network/romma_live.h"
#include "support/sandbox.h"

namespace nvs {
namespace {

std::string refusal_line(const std::string& var) {
  return "[nvs] " + var +
         " refusée : seules les adresses https (ou http vers cette machine) sont acceptées ; adresse par défaut "
         "conservée.\n";
}

TEST(BaseAddresses, EveryOverrideFollowsOnePolicy) {
  struct Service {
    std::string var;
    std::function<std::string()> resolve;
    std::string fallback;
  };
  const Service services[] = {
      {"NVS_IGN_BASE_URL", [] { return map::resolve_ign_base_url(); }, "https://data.geopf.fr"},
      {"NVS_INFOCLIMAT_BASE_URL", network::infoclimat_base_url, "https://www.infoclimat.fr"},
      {"NVS_ROMMA_BASE_URL", network::romma_base_url, "https://www.romma.fr"},
      {"NVS_GROQ_BASE_URL", ai::groq_base_url, "https://api.groq.com"},
      {"NVS_SERVER_ORIGIN", net::server_origin, net::server_origin()},
  };
  for (const Service& s : services) {
    // Refused: the default stays, with one line on stderr the first time.
    ::setenv(s.var.c_str(), "http://example.com:8080", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.resolve(), s.fallback) << s.var;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), refusal_line(s.var));
    for (const char* refused : {"https://user@example.com", "https://user:secret@example.com",
                                "http://user@127.0.0.1:9", "ftp://127.0.0.1", "http://192.168.1.2"}) {
      ::setenv(s.var.c_str(), refused, 1);
      EXPECT_EQ(s.resolve(), s.fallback) << s.var << " " << refused;
    }
    // Accepted.
    for (const char* accepted : {"https://mirror.example/", "http://127.0.0.1:9", "http://localhost:9", "http://[::1]:9"}) {
      ::setenv(s.var.c_str(), accepted, 1);
      std::string expected = accepted;
      while (expected.ends_with('/')) expected.pop_back();
      EXPECT_EQ(s.resolve(), expected) << s.var;
    }
    ::unsetenv(s.var.c_str());
  }
}

TEST(BaseAddresses, MapRequestsFollowNoRedirect) {
  fakes::FakeServer target;
  target.add_service("ailleurs", {fakes::Route{"GET", ".*", [](const fakes::RecordedRequest&, fakes::FakeServer&) {
                                                 fakes::Scenario s;
                                                 s.body = R"({"elevations":[12.0]})";
                                                 return s;
                                               }}});
  ASSERT_TRUE(target.start());
  fakes::FakeServer ign;
  const std::string elsewhere = "http://localhost:" + std::to_string(target.port());
  ign.add_service("ign", {fakes::Route{"GET", ".*", [elsewhere](const fakes::RecordedRequest& r, fakes::FakeServer&) {
                            fakes::Scenario s;
                            s.status = 302;
                            s.headers = {{"Location", elsewhere + r.path + "?" + r.query}};
                            return s;
                          }}});
  ASSERT_TRUE(ign.start());

  testing::ScratchDir dir("nvs-redirect");
  auto client = map::build_tiles_http_client(std::string(kAppUserAgent));
  ASSERT_TRUE(client);
  map::IgnService service;
  service.base_url = ign.base_url();
  auto tile = map::fetch_tile(dir.path(), **client, service, map::TileSource::Photo, 10, 500, 300);
  ASSERT_FALSE(tile);
  EXPECT_EQ(tile.error().display(), "Tuile indisponible (hors ligne, ou zone jamais visitée en ligne) : HTTP 302");
  auto altitude = map::ign_altitude(45.0, 6.0, ign.base_url(), std::string(kAppUserAgent));
  ASSERT_FALSE(altitude);
  EXPECT_TRUE(altitude.error().text.starts_with("service IGN indisponible pour l'instant (code 302)"))
      << altitude.error().text;
  EXPECT_TRUE(target.requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace nvs
