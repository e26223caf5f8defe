#pragma once
// Folder map/: the IGN tile proxy, its disk cache, area downloads and the altitude lookup. Uses core/,
// platform/ and net/.
// Map tiles of the two IGN layers, served from the disk cache or fetched from the WMTS service
// and stored there. Cache layout: <cache>/<source>/<z>/<x>/<y>.jpg; tiles never expire.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "map/ign_service.h"
#include "net/http_client.h"

namespace nvs::map {

enum class TileSource { Photo, Scan25 };

std::string_view tile_source_name(TileSource source);     // "photo", "scan25": also the cache folder
std::string_view tile_layer_identifier(TileSource source);
std::string_view tile_endpoint_path(TileSource source);    // "/wmts" or "/private/wmts"
std::uint32_t tile_native_max_zoom(TileSource source);     // 19, 16
bool tile_source_needs_key(TileSource source);

struct TileError {
  enum class Kind { UnknownSource, Unavailable, InvalidPlan, Io };
  Kind kind;
  std::string detail;  // the name received, or the carried text

  static TileError unknown_source(std::string name) { return {Kind::UnknownSource, std::move(name)}; }
  static TileError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
  static TileError invalid_plan(std::string text) { return {Kind::InvalidPlan, std::move(text)}; }
  static TileError io(std::string text) { return {Kind::Io, std::move(text)}; }

  // The French text the page shows.
  std::string display() const;
};

// Exact, case-sensitive, untrimmed: "photo" or "scan25".
Result<TileSource, TileError> parse_tile_source(std::string_view text);

std::filesystem::path tile_cache_path(const std::filesystem::path& cache_dir, TileSource source, std::uint32_t z,
                                      std::uint32_t x, std::uint32_t y);

// The GetTile address. Holds the access key for scan25: never log it.
std::string tile_request_url(const IgnService& service, TileSource source, std::uint32_t z, std::uint32_t x,
                             std::uint32_t y);

// The tiles' HTTP client: the caller's user agent, 2 s total time-out per request.
inline constexpr std::chrono::milliseconds kTileTimeout{2000};
// A tile answer is read whole and written to the cache: a larger one is refused unread.
inline constexpr std::size_t kTileMaxBytes = 4 << 20;
Result<std::shared_ptr<net::HttpClient>, net::TransportError> build_tiles_http_client(std::string user_agent);

// The tile's bytes from the cache, else from the service (then stored, through a temporary file
// renamed into place so that no reader ever sees a partial tile).
Result<std::string, TileError> fetch_tile(const std::filesystem::path& cache_dir, const net::HttpClient& client,
                                          const IgnService& service, TileSource source, std::uint32_t z,
                                          std::uint32_t x, std::uint32_t y);

// parse_tile_source then fetch_tile.
Result<std::string, TileError> get_tile(const std::filesystem::path& cache_dir, const net::HttpClient& client,
                                        const IgnService& service, std::string_view source, std::uint32_t z,
                                        std::uint32_t x, std::uint32_t y);

}  // namespace nvs::map
