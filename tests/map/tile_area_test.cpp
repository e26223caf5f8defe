/*
 * Plans and downloads the map tiles of a geographic box against a fake tile server, then checks
 * counts, files and progress events. The fixture's download() sends a call through source parsing,
 * planning and fetching, with tiles stored in a scratch folder and events gathered in memory,
 * while plan_error() stops at planning. The server's request count runs on for the whole test, so
 * a second download shows what the cache saved, whereas the event list has to be cleared by hand
 * between runs. The last tests look at the cache folder itself: its totals, its removal, and a
 * directory standing in a tile's place.
 */
#include "map/tile_area.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>

#include "fakes/fake_ign.h"
#include "map_test_support.h"

namespace {

namespace fs = std::filesystem;
using nvs::Json;
using nvs::fakes::FakeIgn;
using nvs::map::AreaBox;
using nvs::map::TileCoord;
using nvs::map::TileError;
using nvs::map::TileSource;
using nvs::maptest::kUserAgent;
using nvs::maptest::ScratchDir;
using nvs::maptest::write_file;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The box covers 2 x 2 tiles at level 12, 3 x 4 at level 13 and 6 x 8 at level 14, so 4 + 12 + 48
// = 64 in all. Moving a corner changes the totals expected in several tests.
const AreaBox kVercors{45.20, 45.10, 5.70, 5.60};  // north, south, east, west

// Keeps progress events in arrival order. The lock covers the appends only: the tests read `seen`
// directly, so they do it once the download call has returned.
struct Events {
  std::mutex m;
  std::vector<std::pair<std::string, Json>> seen;
  // The returned callback holds a pointer to this object, which must therefore stay in place and
  // outlive each download that uses it.
  nvs::map::EventSink sink() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(m);
      seen.emplace_back(std::string(name), payload);
    };
  }
};

class TileAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.base_url = fake.base_url();
    service.scan25_key = "pxo_rete_dq";
  }
  auto download(std::string_view source, uint32_t min_zoom, uint32_t max_zoom, const AreaBox& box) {
    return nvs::map::download_tile_area(dir.path(), service, kUserAgent, source, min_zoom, max_zoom, box,
                                        events.sink());
  }
  // Gives the message of a plan that must be refused. It touches neither server nor folder. The
  // source has to be a known name, because the parsed result is dereferenced unchecked; a plan
  // that unexpectedly succeeds records a failure and gives an empty string.
  static std::string plan_error(std::string_view source, uint32_t min_zoom, uint32_t max_zoom, const AreaBox& box) {
    auto plan = nvs::map::plan_tile_area(*nvs::map::parse_tile_source(source), min_zoom, max_zoom, box);
    EXPECT_FALSE(plan.ok());
    if (plan.ok()) return "";
    EXPECT_EQ(plan.error().kind, TileError::Kind::InvalidPlan);
    return plan.error().display();
  }

  FakeIgn fake;
  ScratchDir dir;
  nvs::map::IgnService service;
  Events events;
};

// The column is the whole part of (lon + 180) / 360 * 2^z: for 5.60 at level 12, 185.6 / 360 *
// 4096 = 2111.7, so 2111. Values off the map must be brought into range while still floating
// point, since converting an out-of-range double to an integer is undefined in C++.
TEST(TileNumbers, ColumnsAndRowsClampInFloatingPoint) {
  struct Case {
    double lon, lat;
    uint32_t z, x, y;
  };
  const uint32_t last12 = 4095, last19 = (1u << 19) - 1;
  // Rows count southwards, so the north edge is row 0. Latitudes of ±85.06 lie just past the limit
  // of the Web Mercator square, about 85.051, and land on the edge rows; infinities go to the
  // nearest edge, NaN to 0.
  const Case cases[] = {
      {5.60, 45.20, 12, 2111, 1470},  {5.70, 45.10, 12, 2112, 1471},  {5.60, 45.20, 14, 8446, 5880},
      {5.70, 45.10, 14, 8451, 5887},  {-180, 85.06, 12, 0, 0},        {180, -85.06, 12, last12, last12},
      {kNaN, kNaN, 12, 0, 0},         {kInf, -kInf, 19, last19, last19}, {-kInf, kInf, 19, 0, 0},
      {1e300, 90, 19, last19, 0},     {-1e300, -90, 19, 0, last19},   {0, -100, 12, 2048, last12},
      {0, 100, 12, 2048, 0},          {12.3, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nvs::map::tile_x_for_longitude(c.lon, c.z), c.x) << c.lon << " z" << c.z;
    EXPECT_EQ(nvs::map::tile_y_for_latitude(c.lat, c.z), c.y) << c.lat << " z" << c.z;
  }
}

TEST_F(TileAreaTest, PlansTheVercorsBoxAndDownloadsItThenFindsItCached) {
  auto plan = nvs::map::plan_tile_area(TileSource::Photo, 12, 14, kVercors);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->size(), 64u);
  EXPECT_EQ(plan->front(), (TileCoord{12, 2111, 1470}));
  EXPECT_EQ((*plan)[1], (TileCoord{12, 2111, 1471}));  // rows within a column
  // The four level 12 tiles fill indexes 0 to 3, so level 13 starts at 4 and, after its twelve
  // tiles, level 14 at 16.
  EXPECT_EQ((*plan)[4], (TileCoord{13, 4223, 2940}));
  EXPECT_EQ((*plan)[16], (TileCoord{14, 8446, 5880}));
  EXPECT_EQ(plan->back(), (TileCoord{14, 8451, 5887}));

  auto first = download("photo", 12, 14, kVercors);
  ASSERT_TRUE(first.ok()) << nvs::map::display(first.error());
  EXPECT_EQ(nvs::map::to_json(*first).dump(), R"({"total":64,"downloaded":64,"already_cached":0,"failed":0})");
  ASSERT_EQ(events.seen.size(), 64u);
  // The event's "downloaded" field is a running count of the tiles dealt with. An event also comes
  // for a tile that was cached or that failed, as the later runs show.
  for (size_t i = 0; i < events.seen.size(); ++i) {
    EXPECT_EQ(events.seen[i].first, "tile-download-progress");
    EXPECT_EQ(events.seen[i].second.dump(), R"({"downloaded":)" + std::to_string(i + 1) + R"(,"total":64})");
  }
  EXPECT_EQ(fake.request_count(), 64u);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "photo" / "13" / "4225" / "2943.jpg"));

  events.seen.clear();
  auto second = download("photo", 12, 14, kVercors);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(nvs::map::to_json(*second).dump(), R"({"total":64,"downloaded":0,"already_cached":64,"failed":0})");
  // A cached tile still counts as progress, so there are 64 new events, while the server's
  // cumulative count stays at the 64 requests of the first run.
  EXPECT_EQ(events.seen.size(), 64u);
  EXPECT_EQ(fake.request_count(), 64u);
}

TEST_F(TileAreaTest, RefusesBadRangesBeforeAnyAccess) {
  // The width is checked on the levels asked for, 14 to 20, although this layer has no tiles above
  // 16.
  EXPECT_EQ(plan_error("scan25", 14, 20, kVercors),
            "Plage ou zone de téléchargement invalide : plage de zoom trop large (7 niveaux, 5 au maximum)");
  // Levels 0 to 4294967295 make 2^32 of them, a number that wraps to 0 in 32 bits, so the count
  // needs a wider type.
  EXPECT_EQ(plan_error("photo", 0, std::numeric_limits<uint32_t>::max(), kVercors),
            "Plage ou zone de téléchargement invalide : plage de zoom trop large (4294967296 niveaux, 5 au maximum)");
  // In unsigned arithmetic 13 - 14 + 1 is 0, which a width check alone would accept; reversed
  // levels need their own refusal.
  EXPECT_EQ(plan_error("photo", 14, 13, kVercors),
            "Plage ou zone de téléchargement invalide : le zoom maximal est inférieur au zoom minimal");
  const AreaBox world{90, -90, 180, -180};
  // The whole world at level 19 is 2^19 x 2^19 = 2^38 tiles. The total has to be worked out from
  // the ranges, before a list of that size is built.
  EXPECT_EQ(plan_error("photo", 19, 19, world),
            "Plage ou zone de téléchargement invalide : zone trop grande : 274877906944 tuiles à télécharger "
            "(4000 au maximum) — réduisez la zone ou la plage de zoom");
  // Five levels are within the permitted width, so here it is the tile total that causes the
  // refusal.
  EXPECT_FALSE(plan_error("photo", 15, 19, world).empty());

  auto unknown = download("Photo", 12, 14, kVercors);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(nvs::map::display(unknown.error()), "Fond de carte inconnu : « Photo ». Attendu « photo » ou « scan25 ».");
  auto wide = download("photo", 10, 16, kVercors);
  ASSERT_FALSE(wide.ok());
  // A download can fail with more than one error type, so the test asks which alternative is held
  // before trusting that planning refused it.
  EXPECT_TRUE(std::holds_alternative<TileError>(wide.error()));
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(events.seen.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// One row of `columns` tiles at level 12, starting at column 10.
AreaBox row_of_tiles(uint32_t columns) {
  // 4096 is 2^12, the number of columns and rows at level 12. `columns` may go up to 4086; beyond
  // that the east edge would pass column 4095 and be clamped, giving fewer tiles than asked.
  const double n = 4096;
  // Inverse of the column formula. Both ends aim at the middle of a tile (10.5 for the west), so a
  // rounding error cannot tip them into a neighbour.
  auto lon = [&](double x) { return x / n * 360.0 - 180.0; };
  // Inverse Mercator for the middle of row 1470. Using the same latitude for north and south keeps
  // the box one row high.
  const double lat = std::atan(std::sinh(std::numbers::pi * (1 - 2 * 1470.5 / n))) * 180.0 / std::numbers::pi;
  return AreaBox{lat, lat, lon(10 + columns - 1 + 0.5), lon(10.5)};
}

TEST_F(TileAreaTest, AcceptsExactlyFourThousandTiles) {
  // Columns 10 to 4010 are one tile over the limit; the accepted case below ends at 4009.
  EXPECT_EQ(plan_error("photo", 12, 12, row_of_tiles(4001)),
            "Plage ou zone de téléchargement invalide : zone trop grande : 4001 tuiles à télécharger "
            "(4000 au maximum) — réduisez la zone ou la plage de zoom");

  auto r = download("photo", 12, 12, row_of_tiles(4000));
  ASSERT_TRUE(r.ok()) << nvs::map::display(r.error());
  EXPECT_EQ(r->total, 4000u);
  EXPECT_EQ(r->downloaded, 4000u);
  EXPECT_EQ(events.seen.size(), 4000u);
  EXPECT_EQ(events.seen.back().second.dump(), R"({"downloaded":4000,"total":4000})");
}

TEST_F(TileAreaTest, LevelsAboveTheNativeZoomAndEmptyBoxesPlanNothing) {
  // The range is five levels wide and therefore valid, but the plan is cut at level 16 for this
  // layer instead of being refused.
  auto scan = nvs::map::plan_tile_area(TileSource::Scan25, 15, 19, kVercors);
  ASSERT_TRUE(scan.ok());
  ASSERT_FALSE(scan->empty());
  EXPECT_EQ(scan->front().z, 15u);
  EXPECT_EQ(scan->back().z, 16u);

  // At level 13 the columns would run from 4225 to 4223, a width of -1. Unsigned subtraction would
  // turn that into a huge count, so a reversed range has to be taken as empty.
  const AreaBox reversed{45.20, 45.10, 5.60, 5.70};  // west east of east
  for (const auto& [source, lo, hi, box] :
       {std::tuple{"scan25", 17u, 19u, kVercors}, std::tuple{"photo", 12u, 14u, reversed}}) {
    auto r = download(source, lo, hi, box);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(nvs::map::to_json(*r).dump(), R"({"total":0,"downloaded":0,"already_cached":0,"failed":0})");
  }
  EXPECT_TRUE(events.seen.empty());
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(TileAreaTest, OfflineEveryTileFailsAndTheAnswerStillArrives) {
  // One tile already there, one refused by the service, the rest with nothing listening.
  write_file(nvs::map::tile_cache_path(dir.path(), TileSource::Photo, 12, 2111, 1471), "x");
  // The queued reply goes to whichever tile asks first. Of the four tiles one is on disk and three
  // are requested: one gets the 503, two succeed.
  fake.push_reply({503, "busy", "text/plain", std::chrono::milliseconds(0)});
  auto partial = download("photo", 12, 12, kVercors);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(nvs::map::to_json(*partial).dump(), R"({"total":4,"downloaded":2,"already_cached":1,"failed":1})");

  fake.stop();
  events.seen.clear();
  // Another level is used because level 12 now has tiles on disk; none of these twelve can come
  // from the cache.
  auto offline = download("photo", 13, 13, kVercors);
  ASSERT_TRUE(offline.ok());
  EXPECT_EQ(nvs::map::to_json(*offline).dump(), R"({"total":12,"downloaded":0,"already_cached":0,"failed":12})");
  EXPECT_EQ(events.seen.size(), 12u);
}

TEST(TilesCache, CountsFilesPerLayerAndClears) {
  ScratchDir scratch;
  const fs::path cache = scratch.path() / "tiles_cache";
  EXPECT_EQ(nvs::map::to_json(nvs::map::tiles_cache_info(cache)).dump(),
            R"({"photo":{"tile_count":0,"bytes":0},"scan25":{"tile_count":0,"bytes":0},"total_bytes":0})");
  EXPECT_TRUE(nvs::map::clear_tiles_cache(cache).ok());  // absent folder: nothing to do

  // The three files under "photo" add up to 5 + 0 + 3 = 8 bytes. An empty file counts as a tile,
  // an empty folder does not, and "other" is left out of the total.
  write_file(cache / "photo" / "12" / "2111" / "1470.jpg", "12345");
  write_file(cache / "photo" / "12" / "2111" / "1471.jpg", "");
  write_file(cache / "photo" / "stray.txt", "abc");  // any file counts, whatever its name
  write_file(cache / "scan25" / "15" / "16918" / "11738.jpg", std::string(1000, 'x'));
  fs::create_directories(cache / "scan25" / "16" / "empty");
  write_file(cache / "other" / "1.jpg", "not a layer");

  auto info = nvs::map::tiles_cache_info(cache);
  EXPECT_EQ(nvs::map::to_json(info).dump(),
            R"({"photo":{"tile_count":3,"bytes":8},"scan25":{"tile_count":1,"bytes":1000},"total_bytes":1008})");

  // Clearing removes the whole folder, including what the totals ignored.
  ASSERT_TRUE(nvs::map::clear_tiles_cache(cache).ok());
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(nvs::map::tiles_cache_info(cache).total_bytes, 0u);
}

TEST(TilesCache, AFolderNamedLikeATileIsNotCached) {
  ScratchDir scratch;
  FakeIgn fake;
  nvs::map::IgnService service{fake.base_url(), std::nullopt};
  // Creates a directory at the exact path of the tile file. A bare existence check would take it
  // for a cached tile, so the lookup must ask for a regular file.
  fs::create_directories(nvs::map::tile_cache_path(scratch.path(), TileSource::Photo, 0, 0, 0));
  auto r = nvs::map::download_tiles_task({{0, 0, 0}}, scratch.path(), service, TileSource::Photo, kUserAgent, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->already_cached, 0u);
  EXPECT_EQ(r->failed, 1u);  // fetched, but the folder stands where the file should go
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
