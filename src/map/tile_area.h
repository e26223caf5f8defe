#pragma once
// Area download of map tiles for offline use, and measuring / emptying the tile cache.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "map/tiles.h"

namespace nvs::map {

inline constexpr std::uint64_t kMaxPlanLevels = 5;
inline constexpr std::uint64_t kMaxPlanTiles = 4000;
inline constexpr std::string_view kTileProgressEvent = "tile-download-progress";

// Sends a named event with its JSON payload to the page; its failures are the caller's.
using EventSink = std::function<void(std::string_view name, const Json& payload)>;

struct TileCoord {
  std::uint32_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const TileCoord&) const = default;
};

struct AreaBox {
  double north = 0;
  double south = 0;
  double east = 0;
  double west = 0;
};

struct TileDownloadSummary {
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t already_cached = 0;
  std::uint64_t failed = 0;
};
Json to_json(const TileDownloadSummary& summary);

struct CachedTilesCount {
  std::uint64_t tile_count = 0;
  std::uint64_t bytes = 0;
};

struct TilesCacheInfo {
  CachedTilesCount photo;
  CachedTilesCount scan25;
  std::uint64_t total_bytes = 0;
};
Json to_json(const TilesCacheInfo& info);

// A failure that is not a TileError: the whole task could not run (shown unchanged).
struct AreaTaskError {
  std::string text;
};
using AreaDownloadError = std::variant<TileError, AreaTaskError>;
std::string display(const AreaDownloadError& error);

// Column and row of a point at level z (Web Mercator "PM"), clamped to [0, 2^z - 1].
// Not-a-number gives 0; infinities and latitudes past the Mercator limit fall on the edge tiles.
// z above 31 is treated as 31.
std::uint32_t tile_x_for_longitude(double longitude, std::uint32_t z);
std::uint32_t tile_y_for_latitude(double latitude, std::uint32_t z);

// Checks the zoom range and the plan's size (counted before anything is listed), then lists the
// tiles level by level, column by column, row by row.
Result<std::vector<TileCoord>, TileError> plan_tile_area(TileSource source, std::uint32_t min_zoom,
                                                         std::uint32_t max_zoom, const AreaBox& box);

// Fetches the plan's missing tiles one after another with a client of its own, sending
// `tile-download-progress` after each tile. Fails only when its client cannot be built.
Result<TileDownloadSummary, AreaTaskError> download_tiles_task(const std::vector<TileCoord>& plan,
                                                               const std::filesystem::path& cache_dir,
                                                               const IgnService& service, TileSource source,
                                                               const std::string& user_agent, const EventSink& events);

// parse_tile_source, plan_tile_area, then download_tiles_task.
Result<TileDownloadSummary, AreaDownloadError> download_tile_area(const std::filesystem::path& cache_dir,
                                                                  const IgnService& service,
                                                                  const std::string& user_agent,
                                                                  std::string_view source, std::uint32_t min_zoom,
                                                                  std::uint32_t max_zoom, const AreaBox& box,
                                                                  const EventSink& events);

CachedTilesCount count_cached_tiles(const std::filesystem::path& cache_dir, TileSource source);
TilesCacheInfo tiles_cache_info(const std::filesystem::path& cache_dir);

// Removes the cache folder with all it holds; nothing to do when it is absent.
Result<void, std::string> clear_tiles_cache(const std::filesystem::path& cache_dir);

}  // namespace nvs::map
