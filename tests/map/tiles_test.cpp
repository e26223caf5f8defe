/*
 * Fetches single map tiles through the cache and checks what is asked of the server, what lands on
 * disk and which error comes back. The fixture joins a fake server, a scratch cache folder and one
 * HTTP client, and get() passes them all to the lookup. A stored tile is answered from disk;
 * otherwise a request goes out, and the bytes are returned only once they are stored. Tests queue
 * replies or stop the server before calling get(), then use the request count to tell refusals
 * made beforehand from failures of the exchange.
 */
#include "map/tiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fakes/fake_ign.h"
#include "map/ign_service.h"
#include "map_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nvs::fakes::FakeIgn;
using nvs::fakes::FakeReply;
using nvs::map::IgnService;
using nvs::map::TileError;
using nvs::map::TileSource;
using nvs::maptest::kUserAgent;
using nvs::maptest::read_file;
using nvs::maptest::ScratchDir;
using nvs::maptest::write_file;

class TilesTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so get() can dereference `client`
  // without a check.
  void SetUp() override {
    auto c = nvs::map::build_tiles_http_client(kUserAgent);
    ASSERT_TRUE(c.ok());
    client = *c;
    service.base_url = fake.base_url();
    service.scan25_key = "pxo_rete_dq";
  }
  // The result is either the tile's bytes or a TileError, whose kind the tests compare apart from
  // its displayed text.
  nvs::Result<std::string, TileError> get(std::string_view source, uint32_t z, uint32_t x, uint32_t y) {
    return nvs::map::get_tile(dir.path(), *client, service, source, z, x, y);
  }

  FakeIgn fake;
  ScratchDir dir;
  IgnService service;
  std::shared_ptr<nvs::net::HttpClient> client;
};

TEST_F(TilesTest, AsksInTheExactQueryOrderWithTheUserAgentAndStoresTheTile) {
  auto scan = get("scan25", 15, 16918, 11738);
  ASSERT_TRUE(scan.ok()) << scan.error().display();
  auto photo = get("photo", 12, 2111, 1470);
  ASSERT_TRUE(photo.ok()) << photo.error().display();

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The two layers use different paths: the scan goes to the private one with its key as first
  // parameter, the photo to the public one with no key at all.
  EXPECT_EQ(reqs[0].path, "/private/wmts");
  EXPECT_EQ(reqs[0].query,
            "apikey=pxo_rete_dq&SERVICE=WMTS&VERSION=1.0.0&REQUEST=GetTile"
            "&LAYER=GEOGRAPHICALGRIDSYSTEMS.MAPS.SCAN25TOUR&STYLE=normal&TILEMATRIXSET=PM&FORMAT=image/jpeg"
            "&TILEMATRIX=15&TILEROW=11738&TILECOL=16918");
  EXPECT_EQ(reqs[1].path, "/wmts");
  EXPECT_EQ(reqs[1].query,
            "SERVICE=WMTS&VERSION=1.0.0&REQUEST=GetTile&LAYER=HR.ORTHOIMAGERY.ORTHOPHOTOS&STYLE=normal"
            "&TILEMATRIXSET=PM&FORMAT=image/jpeg&TILEMATRIX=12&TILEROW=1470&TILECOL=2111");
  for (const auto& r : reqs) EXPECT_EQ(r.user_agent, kUserAgent);

  // The cache path puts the column before the row, the reverse of the TILEROW, TILECOL order in
  // the query. Swapping them would file tiles under the wrong position.
  const fs::path stored = dir.path() / "scan25" / "15" / "16918" / "11738.jpg";
  EXPECT_EQ(nvs::map::tile_cache_path(dir.path(), TileSource::Scan25, 15, 16918, 11738), stored);
  EXPECT_EQ(read_file(stored), *scan);
  // The fake builds its default body from the request, so equality shows that the bytes came
  // through unchanged and belong to this very tile.
  EXPECT_EQ(*scan, FakeIgn::default_tile_body(reqs[0]));
  EXPECT_EQ(read_file(dir.path() / "photo" / "12" / "2111" / "1470.jpg"), *photo);
  // Only the tile itself lies in its folder: no temporary file is left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(stored.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(TilesTest, ServesCachedTilesWithTheServerDown) {
  write_file(dir.path() / "photo" / "14" / "8446" / "5880.jpg", "cached bytes");
  write_file(dir.path() / "scan25" / "14" / "8446" / "5881.jpg", "");
  fake.stop();

  auto full = get("photo", 14, 8446, 5880);
  ASSERT_TRUE(full.ok()) << full.error().display();
  EXPECT_EQ(*full, "cached bytes");
  auto empty = get("scan25", 14, 8446, 5881);
  ASSERT_TRUE(empty.ok()) << empty.error().display();
  EXPECT_EQ(*empty, "");  // an empty file is a tile too, never fetched again

  // The neighbouring row is not on disk, so this call has to go to the stopped server; the two
  // hits above succeed without it.
  auto absent = get("photo", 14, 8446, 5882);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind, TileError::Kind::Unavailable);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(TilesTest, RefusalsOfTheServiceAreUnavailableAndNotCached) {
  // Queued replies are used up in order, so the 404 meets the photo call and the 403 the scan
  // call.
  fake.push_reply(FakeReply{404, "not found", "text/plain", 0ms});
  fake.push_reply(FakeReply{403, "bad key", "text/plain", 0ms});

  auto missing = get("photo", 10, 1, 2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Tuile indisponible (hors ligne, ou zone jamais visitée en ligne) : HTTP 404");
  auto refused = get("scan25", 10, 1, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().detail, "HTTP 403");

  // Even the layer folders must be missing: directories may be created only once there is a tile
  // to store, or a refusal would leave empty ones behind.
  EXPECT_FALSE(fs::exists(dir.path() / "photo"));
  EXPECT_FALSE(fs::exists(dir.path() / "scan25"));
}

TEST_F(TilesTest, AServerSlowerThanTheTimeOutGivesUnavailable) {
  // The reply waits 2.5 s, longer than the 2 s the tile client allows, so this test takes about
  // two seconds.
  fake.push_reply(FakeReply{200, "too late", "image/jpeg", 2500ms});
  auto r = get("photo", 13, 4223, 2940);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TileError::Kind::Unavailable);
  // Only the fixed start is compared, as the rest depends on the transport's own wording.
  EXPECT_TRUE(r.error().display().starts_with("Tuile indisponible (hors ligne, ou zone jamais visitée en ligne) : "));
  EXPECT_FALSE(fs::exists(nvs::map::tile_cache_path(dir.path(), TileSource::Photo, 13, 4223, 2940)));
}

TEST_F(TilesTest, UnknownSourceIsRefusedBeforeAnyAccess) {
  // Names are matched exactly: no change of case, no trimming, and the empty name is unknown too.
  for (std::string_view name : {"Photo", " photo", "SCAN25", ""}) {
    auto r = get(name, 1, 0, 0);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, TileError::Kind::UnknownSource);
  }
  EXPECT_EQ(get("Photo", 1, 0, 0).error().display(),
            "Fond de carte inconnu : « Photo ». Attendu « photo » ou « scan25 ».");
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(TilesTest, Scan25WithoutKeyIsUnavailableWithoutRequest) {
  // With no key there is nothing valid to send, so the layer counts as unavailable at once and the
  // server sees no request.
  service.scan25_key.reset();
  auto r = get("scan25", 15, 16918, 11738);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TileError::Kind::Unavailable);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(TilesTest, TransportFailureTextNeverShowsTheKey) {
  fake.stop();
  // The request address carries the key in its query, and a transport error may quote the address.
  // The checks look for the value and for the parameter name, so that no part of the query shows.
  auto r = get("scan25", 15, 16918, 11738);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TileError::Kind::Unavailable);
  EXPECT_EQ(r.error().display().find("pxo_rete_dq"), std::string::npos);
  EXPECT_EQ(r.error().display().find("apikey"), std::string::npos);
}

TEST_F(TilesTest, UnwritableCacheIsAnIoErrorAndTheBytesAreNotAnswered) {
  // A plain file sits where the layer's directory must go, so creating the directories fails
  // whatever rights the user running the tests has.
  write_file(dir.path() / "photo", "a file where the layer folder should be");
  auto r = get("photo", 12, 2111, 1470);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TileError::Kind::Io);
  EXPECT_TRUE(r.error().display().starts_with("Le cache des fonds de carte est inaccessible ("));
  EXPECT_TRUE(r.error().display().ends_with("). Vérifiez l'espace libre sur le disque."));
  // The single request shows that the fetch itself worked and that storing failed afterwards,
  // which is why the kind is Io and not Unavailable.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(TilesTest, ParallelRequestsShareTheClient) {
  // A generous time-out: on a loaded machine 24 parallel requests may outlast the tiles' 2 s.
  auto shared = nvs::net::HttpClient::create({std::string(kUserAgent), {}, std::chrono::seconds(60)});
  ASSERT_TRUE(shared.ok());
  constexpr int kTiles = 24;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kTiles; ++i) {
    // `i` is captured by value since the loop goes on changing it; the rest is shared by reference
    // and stays alive until the joins below. Each thread asks for its own row, 23000 to 23023, so
    // none is served from another's file.
    threads.emplace_back([&, i] {
      if (nvs::map::get_tile(dir.path(), **shared, service, "photo", 16, 33000, static_cast<uint32_t>(23000 + i))
              .ok())
        ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kTiles);
  EXPECT_EQ(fake.request_count(), static_cast<size_t>(kTiles));
  for (int i = 0; i < kTiles; ++i) {
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "photo" / "16" / "33000" / (std::to_string(23000 + i) + ".jpg")));
  }
}

TEST(TileUrl, TheKeyCannotAddQueryKeys) {
  IgnService service{"http://127.0.0.1:1", "ab&LAYER=x"};
  // The key is percent-encoded: & becomes %26 and = becomes %3D, so the text stays one value and
  // cannot start a second LAYER parameter.
  const std::string url = nvs::map::tile_request_url(service, TileSource::Scan25, 1, 0, 0);
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:1/private/wmts?apikey=ab%26LAYER%3Dx&SERVICE=WMTS&")) << url;
}

TEST(IgnService, BaseAddressComesFromTheArgumentThenTheEnvironmentThenTheDefault) {
  ::unsetenv("NVS_IGN_BASE_URL");
  EXPECT_EQ(nvs::map::resolve_ign_base_url(), "https://data.geopf.fr");
  ::setenv("NVS_IGN_BASE_URL", "http://127.0.0.1:8080/", 1);
  // The trailing slash is dropped, otherwise adding "/wmts" would give a double slash.
  EXPECT_EQ(nvs::map::resolve_ign_base_url(), "http://127.0.0.1:8080");
  // An empty argument counts as absent, so the environment still decides. That variable belongs to
  // the whole process, hence its removal at the end.
  EXPECT_EQ(nvs::map::resolve_ign_base_url(""), "http://127.0.0.1:8080");
  EXPECT_EQ(nvs::map::resolve_ign_base_url("http://localhost:9"), "http://localhost:9");
  ::unsetenv("NVS_IGN_BASE_URL");
}

}  // namespace
