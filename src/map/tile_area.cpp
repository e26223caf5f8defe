/*
 * Plans and runs the download of the map tiles covering an area, and measures or empties the cache
 * they land in. download_tile_area has plan_tile_area turn the box into tile coordinates, then
 * passes the list to download_tiles_task, which skips cached tiles and gets the others through
 * fetch_tile. A tile that fails is only counted, whereas a refused plan or a client that cannot be
 * built ends the run. Downloading and counting both depend on the same cache layout, one folder
 * per source.
 */
#include "map/tile_area.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <system_error>

#include "core/io_error.h"

namespace nvs::map {

namespace fs = std::filesystem;

namespace {

// Latitude where the square Web Mercator world ends.
constexpr double kMercatorMaxLatitude = 85.05112877980659;

std::string decimal(std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  return std::string(buf, end);
}

// Floor of `v` clamped to [0, n - 1], all in floating point before the conversion.
std::uint32_t clamp_to_tile(double v, double n) {
  // std::clamp does not remove a NaN, and converting one to an integer is undefined behaviour.
  if (std::isnan(v)) return 0;
  // The upper bound matters at the east edge: with n = 4, longitude 180 gives v = 4.0, which must
  // land in column 3.
  v = std::clamp(v, 0.0, n - 1.0);
  return static_cast<std::uint32_t>(std::floor(v));
}

// ldexp gives 2^z exactly, for example 16 at level 4. Capping z first also keeps the cast to int
// in range.
double tiles_per_side(std::uint32_t z) { return std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(z, 31))); }

// Tile rectangle of one level, with both ends included.
struct LevelRange {
  std::uint32_t x0, x1, y0, y1;
  std::uint64_t count() const {
    if (x1 < x0 || y1 < y0) return 0;
    // Widened to 64 bits before the additions and the product. Columns 3 to 5 and rows 7 to 8 give
    // 3 * 2 = 6.
    return (static_cast<std::uint64_t>(x1) - x0 + 1) * (static_cast<std::uint64_t>(y1) - y0 + 1);
  }
};

// Rows are numbered from the north, so the north edge of the box gives y0 and the south edge y1.
LevelRange level_range(const AreaBox& box, std::uint32_t z) {
  return {tile_x_for_longitude(box.west, z), tile_x_for_longitude(box.east, z), tile_y_for_latitude(box.north, z),
          tile_y_for_latitude(box.south, z)};
}

// Any error counts as not cached, so the tile is then passed to fetch_tile. Links are followed.
bool is_cached_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Adds the files below dir to count, recursively. Errors are skipped without a report, so the
// result can be lower than what is on disk.
void walk(const fs::path& dir, CachedTilesCount& count) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that does not exist ends here, so a source never downloaded counts as zero.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    // symlink_status does not follow links: a link to a folder is not entered, so a cycle of links
    // cannot cause endless recursion.
    auto st = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_directory(st)) {
      walk(it->path(), count);
      continue;
    }
    // Uses entry_ec and not ec, so that one entry that vanished or has no size does not stop the
    // count.
    auto size = fs::file_size(it->path(), entry_ec);
    if (entry_ec) continue;
    count.tile_count += 1;
    count.bytes += size;
  }
}

}  // namespace

Json to_json(const TileDownloadSummary& s) {
  Json j = Json::object();
  j["total"] = s.total;
  j["downloaded"] = s.downloaded;
  j["already_cached"] = s.already_cached;
  j["failed"] = s.failed;
  return j;
}

Json to_json(const TilesCacheInfo& info) {
  auto part = [](const CachedTilesCount& c) {
    Json j = Json::object();
    j["tile_count"] = c.tile_count;
    j["bytes"] = c.bytes;
    return j;
  };
  Json j = Json::object();
  j["photo"] = part(info.photo);
  j["scan25"] = part(info.scan25);
  j["total_bytes"] = info.total_bytes;
  return j;
}

std::string display(const AreaDownloadError& error) {
  if (const auto* tile = std::get_if<TileError>(&error)) return tile->display();
  // The variant has two alternatives, so what is not a TileError is an AreaTaskError.
  return std::get<AreaTaskError>(error).text;
}

std::uint32_t tile_x_for_longitude(double longitude, std::uint32_t z) {
  const double n = tiles_per_side(z);
  if (std::isnan(longitude)) return 0;
  // Longitude maps linearly to 0..n. At level 4, 2.35 gives 182.35 / 360 * 16 = 8.10, so column 8.
  return clamp_to_tile((longitude + 180.0) / 360.0 * n, n);
}

std::uint32_t tile_y_for_latitude(double latitude, std::uint32_t z) {
  const double n = tiles_per_side(z);
  if (std::isnan(latitude)) return 0;
  // Past the Mercator limit (poles and infinities included) the formula breaks down: clamp first.
  const double lat = std::clamp(latitude, -kMercatorMaxLatitude, kMercatorMaxLatitude);
  const double phi = lat * std::numbers::pi / 180.0;
  // The logarithm runs from pi at the northern limit to -pi at the southern one, so v runs from 0
  // to n. At the equator it is 0, which gives row 8 at level 4.
  const double v = (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * n;
  return clamp_to_tile(v, n);
}

Result<std::vector<TileCoord>, TileError> plan_tile_area(TileSource source, std::uint32_t min_zoom,
                                                         std::uint32_t max_zoom, const AreaBox& box) {
  if (max_zoom < min_zoom) return err(TileError::invalid_plan("le zoom maximal est inférieur au zoom minimal"));
  // Widened before the + 1, which would wrap to 0 in 32 bits for the range 0 to 4294967295.
  const std::uint64_t levels = static_cast<std::uint64_t>(max_zoom) - min_zoom + 1;
  if (levels > kMaxPlanLevels) {
    return err(TileError::invalid_plan("plage de zoom trop large (" + decimal(levels) + " niveaux, " +
                                       decimal(kMaxPlanLevels) + " au maximum)"));
  }
  // Levels beyond the source's own maximum are dropped, not refused: photo 17 to 21 passes the
  // check above and plans 17 to 19. If min_zoom is beyond it too, the plan is empty and still a
  // success.
  const std::uint32_t top = std::min(max_zoom, tile_native_max_zoom(source));

  // Counted level by level first, so that an oversized area is refused without listing it.
  std::uint64_t total = 0;
  // top is at most 19, so a level holds at most 2^38 tiles and the sum cannot overflow.
  for (std::uint32_t z = min_zoom; z <= top; ++z) total += level_range(box, z).count();
  if (total > kMaxPlanTiles) {
    return err(TileError::invalid_plan("zone trop grande : " + decimal(total) + " tuiles à télécharger (" +
                                       decimal(kMaxPlanTiles) + " au maximum) — réduisez la zone ou la plage de zoom"));
  }

  std::vector<TileCoord> plan;
  plan.reserve(static_cast<std::size_t>(total));
  for (std::uint32_t z = min_zoom; z <= top; ++z) {
    const LevelRange r = level_range(box, z);
    // Needed because the loops below stop only on equality with r.x1 and r.y1; a reversed range
    // would run on until the counter wrapped.
    if (r.count() == 0) continue;
    for (std::uint32_t x = r.x0;; ++x) {
      for (std::uint32_t y = r.y0;; ++y) {
        plan.push_back({z, x, y});
        if (y == r.y1) break;
      }
      if (x == r.x1) break;
    }
  }
  return plan;
}

Result<TileDownloadSummary, AreaTaskError> download_tiles_task(const std::vector<TileCoord>& plan,
                                                               const fs::path& cache_dir, const IgnService& service,
                                                               TileSource source, const std::string& user_agent,
                                                               const EventSink& events) {
  auto client = build_tiles_http_client(user_agent);
  if (!client) return err(AreaTaskError{"Le téléchargement de la zone a échoué : " + client.error().message});

  TileDownloadSummary summary;
  summary.total = plan.size();
  std::uint64_t position = 0;
  for (const TileCoord& t : plan) {
    ++position;
    // fetch_tile looks in the cache too, but its success does not tell a cached tile from a
    // downloaded one. Testing here keeps the two counters apart.
    if (is_cached_file(tile_cache_path(cache_dir, source, t.z, t.x, t.y))) {
      ++summary.already_cached;
    } else if (fetch_tile(cache_dir, **client, service, source, t.z, t.x, t.y)) {
      ++summary.downloaded;
    } else {
      // The cause is dropped and the loop goes on. Running the same area again fetches only the
      // tiles still missing.
      ++summary.failed;
    }
    // Calling an empty std::function would throw.
    if (events) {
      Json payload = Json::object();
      // Counts the tiles handled so far, cached and failed ones included, so the last event
      // reaches total. An empty plan sends no event.
      payload["downloaded"] = position;
      payload["total"] = summary.total;
      events(kTileProgressEvent, payload);
    }
  }
  return summary;
}

Result<TileDownloadSummary, AreaDownloadError> download_tile_area(const fs::path& cache_dir, const IgnService& service,
                                                                  const std::string& user_agent,
                                                                  std::string_view source, std::uint32_t min_zoom,
                                                                  std::uint32_t max_zoom, const AreaBox& box,
                                                                  const EventSink& events) {
  // The network is not used until both the source and the plan are accepted.
  auto parsed = parse_tile_source(source);
  if (!parsed) return err(AreaDownloadError(std::move(parsed.error())));
  auto plan = plan_tile_area(*parsed, min_zoom, max_zoom, box);
  if (!plan) return err(AreaDownloadError(std::move(plan.error())));
  auto summary = download_tiles_task(*plan, cache_dir, service, *parsed, user_agent, events);
  if (!summary) return err(AreaDownloadError(std::move(summary.error())));
  return *summary;
}

CachedTilesCount count_cached_tiles(const fs::path& cache_dir, TileSource source) {
  CachedTilesCount count;
  // The folder name must stay the one tile_cache_path uses.
  walk(cache_dir / std::string(tile_source_name(source)), count);
  return count;
}

TilesCacheInfo tiles_cache_info(const fs::path& cache_dir) {
  TilesCacheInfo info;
  info.photo = count_cached_tiles(cache_dir, TileSource::Photo);
  info.scan25 = count_cached_tiles(cache_dir, TileSource::Scan25);
  // Covers the two source folders only; other files in cache_dir are not measured, though
  // clear_tiles_cache removes them.
  info.total_bytes = info.photo.bytes + info.scan25.bytes;
  return info;
}

Result<void, std::string> clear_tiles_cache(const fs::path& cache_dir) {
  std::error_code ec;
  // A path that is not a folder also counts as success, and nothing is removed.
  if (!fs::is_directory(cache_dir, ec)) return {};
  // Deletes everything below cache_dir, not just tiles, so it must be a folder set aside for the
  // cache. On failure, part of it may already be gone.
  fs::remove_all(cache_dir, ec);
  if (ec) return err(io_error_from(ec).message);
  return {};
}

}  // namespace nvs::map
