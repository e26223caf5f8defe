// Answers of outside services far larger than anything they carry: each client stops reading at its
// cap and refuses the answer in French; a tile so refused never reaches the tile cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ai/groq.h"
#include "core/identity.h"
#include "fakes/fake_groq.h"
#include "fakes/fake_infoclimat.h"
#include "fakes/fake_romma.h"
#include "fakes/fake_server.h"
#include "map/altitude.h"
#include "map/tiles.h"
#include "network/infoclimat_client.h"
#include "network/romma_live.h"
#include "support/sandbox.h"

namespace nvs {
namespace {

namespace fs = std::filesystem;

// Tiles and altitudes are routes of this one service, so an answer queued under it goes to
// whichever of the two is called next.
constexpr const char* kIgn = "ign";
// Well above the largest cap tested, 32 Mio or 33,554,432 bytes.
constexpr std::uint64_t kHuge = 200'000'000;

// The head looks like the start of a normal answer, so it is the size that gets refused and not
// the first bytes.
fakes::Scenario huge(std::string head, std::string content_type = "application/json") {
  fakes::Scenario s;
  s.body = std::move(head);
  s.content_type = std::move(content_type);
  s.padding = kHuge;
  return s;
}

// Through the error code a folder that does not exist counts as 0 files instead of throwing, which
// matters when no tile was ever stored.
std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) ++n;
  return n;
}

// One server plays every outside service. The routes set here give the ordinary answers, used
// whenever a test has queued nothing.
class OutsideAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::Scenario tile;
    tile.body = "\xFF\xD8 petite tuile";
    tile.content_type = "image/jpeg";
    // The tile is captured by value because the route runs long after SetUp's local variable is
    // gone.
    server.add_service(kIgn, {fakes::Route{"GET", "/wmts", [tile](const fakes::RecordedRequest&, fakes::FakeServer&) {
                                              return tile;
                                            }},
                              fakes::Route{"GET", "/altimetrie/.*", [](const fakes::RecordedRequest&, fakes::FakeServer&) {
                                             fakes::Scenario s;
                                             s.body = R"({"elevations":[1234.56]})";
                                             return s;
                                           }}});
    fakes::add_infoclimat_service(server);
    fakes::add_romma_service(server);
    fakes::add_groq_service(server);
    ASSERT_TRUE(server.start());
  }

  fakes::FakeServer server;
  testing::ScratchDir dir{"nvs-outside-answers"};
};

// Each lambda turns success or failure into one text, so a single table can compare clients whose
// error types differ. A client that accepted the huge answer would show its success text in the
// failed comparison.
TEST_F(OutsideAnswers, EachClientRefusesAHugeAnswer) {
  const fs::path cache = dir.path() / "tiles_cache";
  auto tiles_client = map::build_tiles_http_client(std::string(kAppUserAgent));
  ASSERT_TRUE(tiles_client);
  map::IgnService ign;
  ign.base_url = server.base_url();
  auto tile = [&]() -> std::string {
    auto r = map::fetch_tile(cache, **tiles_client, ign, map::TileSource::Photo, 12, 2100, 1500);
    return r ? "tuile de " + std::to_string(r->size()) + " octets" : r.error().display();
  };
  auto altitude = [&]() -> std::string {
    auto r = map::ign_altitude(45.2, 5.7, server.base_url(), std::string(kAppUserAgent));
    return r ? "altitude " + std::to_string(*r) : r.error().text;
  };
  auto infoclimat = [&]() -> std::string {
    network::InfoclimatFetchOptions o;
    o.key = std::string("cle-infoclimat-de-test");
    // Keeps the request counter in the scratch folder.
    o.quota_path = dir.path() / "quota.json";
    o.base_url = server.base_url();
    auto r = network::fetch_infoclimat_hours("STATIC0479", CivilDate{2024, 1, 1}, CivilDate{2024, 1, 2}, o);
    return r ? "heures reçues" : r.error().display();
  };
  auto romma = [&]() -> std::string {
    network::RommaLiveOptions o;
    o.base_url = server.base_url();
    auto r = network::fetch_romma_live(std::string("cle-romma-de-test"), std::nullopt, o);
    return r ? "stations reçues" : romma_api_app_error(r.error()).display();
  };
  auto groq = [&]() -> std::string {
    auto client = ai::new_groq_client(std::string("gsk_cleDeTest"), server.base_url());
    // Creating the client can fail as well, and is reported in the same form as a failed call.
    if (!client) return ai::fmt_groq_error(client.error());
    ai::ChatRequest request;
    request.model = "openai/gpt-oss-20b";
    request.messages.push_back({"user", "Bonjour"});
    auto r = ai::groq_chat(*client, request);
    return r ? "réponse reçue" : ai::fmt_groq_error(r.error());
  };

  struct Case {
    const char* service;
    fakes::Scenario answer;
    std::function<std::string()> call;
    std::string refusal;
  };
  const Case cases[] = {
      {kIgn, huge("\xFF\xD8", "image/jpeg"), tile,
       "Tuile indisponible (hors ligne, ou zone jamais visitée en ligne) : réponse de plus de 4 Mio refusée"},
      {kIgn, huge(R"({"elevations":[12)"), altitude, "réponse IGN trop volumineuse (plus de 64 Kio)"},
      {fakes::kInfoclimatService, huge(R"({"status":"OK","hourly":{)"), infoclimat,
       "Réponse Infoclimat illisible : réponse de plus de 32 Mio"},
      {fakes::kRommaService, huge("["), romma, "Réponse de ROMMA illisible : réponse de plus de 16 Mio"},
      {fakes::kGroqService, huge(R"({"choices":[)"), groq, "Réponse de l'API Groq illisible : réponse de plus de 4 Mio"},
  };
  for (const Case& c : cases) {
    // A queued answer serves one request; the ordinary calls after the loop get the routes' own
    // answers again.
    server.queue(c.service, c.answer);
    EXPECT_EQ(c.call(), c.refusal) << c.service;
  }
  // Has to be checked before the ordinary fetch below, which adds a file of its own.
  EXPECT_EQ(files_under(cache), 0u);

  // The same clients read an ordinary answer, and the tile is then cached.
  EXPECT_EQ(tile(), "tuile de 15 octets");
  EXPECT_EQ(files_under(cache), 1u);
  // The service sends 1234.56 and the client returns it rounded to one decimal, 1234.6.
  EXPECT_EQ(altitude(), "altitude " + std::to_string(1234.6));
}

}  // namespace
}  // namespace nvs
