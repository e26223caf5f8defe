/*
 * Names, fetches and caches single map tiles, identified by source, level, column and row.
 * get_tile turns the source text into a TileSource and calls fetch_tile, which answers from disk
 * when it can; otherwise it sends one request, stores the body and returns it. Small functions
 * hold what differs between sources: folder, layer, path, deepest level and need for a key. Tiles
 * are put in place by a rename, and the only shared mutable state is an atomic counter for
 * temporary names.
 */
#include "map/tiles.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/io_error.h"

namespace nvs::map {

namespace fs = std::filesystem;

namespace {

std::string decimal(std::uint64_t n) {
  char buf[24];
  // to_chars ignores the locale, so no digit grouping gets into URLs or paths.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  return std::string(buf, end);
}

// Percent-encodes everything but the unreserved characters.
std::string query_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 is negative, and the shift below would then index
    // before the table.
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      // High half first, then low half: "/" is 0x2F and becomes %2F.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

void redact(std::string& text, std::string_view secret) {
  // An empty string is found at every position, so the loop below would never end.
  if (secret.empty()) return;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "***");
    // Steps over the three stars just written, so a secret made of stars is not found again in its
    // own replacement.
    pos += 3;
  }
}

// Any failure to read counts as a miss, so fetch_tile turns to the network and does not report a
// disk error.
std::optional<std::string> read_cached(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Keeps the temporary names of concurrent threads apart; the process id in the name does the same
// between processes.
std::atomic<std::uint64_t> g_temp_counter{0};

// Writes `bytes` next to `path` under a temporary name, then renames it into place.
Result<void, TileError> store_tile(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // Creates the source, level and column folders as needed; folders already there are not an
  // error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return err(TileError::io(io_error_from(ec).message));

  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system. For row 5, process 1234 and counter 0 it is named .5.jpg.1234-0.tmp.
  fs::path temp = path.parent_path() /
                  ("." + path.filename().string() + "." + decimal(static_cast<std::uint64_t>(::getpid())) + "-" +
                   decimal(g_temp_counter.fetch_add(1)) + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    // Streams carry no error code, so EIO is reported whatever the cause.
    if (!out) return err(TileError::io(io_error_from_errno(EIO).message + " : " + temp.string()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A full disk may show only when the buffer is written out. Without this flush it would
    // surface in the destructor, which reports nothing.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temp, ec);
      return err(TileError::io(io_error_from_errno(EIO).message));
    }
  }
  // The block above has closed the file by now. The rename replaces an existing tile in one step,
  // so a reader finds the old or the new one, not a partial file.
  fs::rename(temp, path, ec);
  if (ec) {
    // A separate code, so that the cleanup does not overwrite the cause reported below.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return err(TileError::io(io_error_from(ec).message));
  }
  return {};
}

}  // namespace

// These names are also the cache folder names: changing one would leave the tiles already stored
// unused.
std::string_view tile_source_name(TileSource source) {
  return source == TileSource::Photo ? "photo" : "scan25";
}

std::string_view tile_layer_identifier(TileSource source) {
  return source == TileSource::Photo ? "HR.ORTHOIMAGERY.ORTHOPHOTOS" : "GEOGRAPHICALGRIDSYSTEMS.MAPS.SCAN25TOUR";
}

std::string_view tile_endpoint_path(TileSource source) {
  return source == TileSource::Photo ? kWmtsPublicPath : kWmtsPrivatePath;
}

// Limits the area plans; fetch_tile does not check z against it.
std::uint32_t tile_native_max_zoom(TileSource source) { return source == TileSource::Photo ? 19 : 16; }

// Decides both the key check in fetch_tile and the apikey parameter of the URL.
bool tile_source_needs_key(TileSource source) { return source == TileSource::Scan25; }

std::string TileError::display() const {
  switch (kind) {
    case Kind::UnknownSource:
      return "Fond de carte inconnu : « " + detail + " ». Attendu « photo » ou « scan25 ».";
    case Kind::Unavailable:
      return "Tuile indisponible (hors ligne, ou zone jamais visitée en ligne) : " + detail;
    case Kind::InvalidPlan:
      return "Plage ou zone de téléchargement invalide : " + detail;
    case Kind::Io:
      return "Le cache des fonds de carte est inaccessible (" + detail +
             "). Vérifiez l'espace libre sur le disque.";
  }
  return detail;
}

Result<TileSource, TileError> parse_tile_source(std::string_view text) {
  // The match is exact and case-sensitive: "Photo" is refused.
  if (text == "photo") return TileSource::Photo;
  if (text == "scan25") return TileSource::Scan25;
  return err(TileError::unknown_source(std::string(text)));
}

fs::path tile_cache_path(const fs::path& cache_dir, TileSource source, std::uint32_t z, std::uint32_t x,
                         std::uint32_t y) {
  // Level 12, column 2074, row 1409 of the photo source gives photo/12/2074/1409.jpg. Made of a
  // fixed name and numbers, it cannot lead out of cache_dir.
  return cache_dir / std::string(tile_source_name(source)) / decimal(z) / decimal(x) / (decimal(y) + ".jpg");
}

std::string tile_request_url(const IgnService& service, TileSource source, std::uint32_t z, std::uint32_t x,
                             std::uint32_t y) {
  std::string url = service.base_url;
  url += tile_endpoint_path(source);
  url += '?';
  if (tile_source_needs_key(source)) {
    url += "apikey=";
    // Escaped because a "&" or "#" in the key would end the parameter early. fetch_tile refuses a
    // missing key before it gets here.
    url += query_escape(service.scan25_key.value_or(""));
    url += '&';
  }
  url += "SERVICE=WMTS&VERSION=1.0.0&REQUEST=GetTile&LAYER=";
  url += tile_layer_identifier(source);
  url += "&STYLE=normal&TILEMATRIXSET=PM&FORMAT=image/jpeg&TILEMATRIX=";
  url += decimal(z);
  // The row is y and the column is x; swapping them would ask for another place.
  url += "&TILEROW=";
  url += decimal(y);
  url += "&TILECOL=";
  url += decimal(x);
  return url;
}

Result<std::shared_ptr<net::HttpClient>, net::TransportError> build_tiles_http_client(std::string user_agent) {
  net::ClientOptions options;
  options.user_agent = std::move(user_agent);
  options.total_timeout = kTileTimeout;
  // Keeps the request, whose URL may hold the access key, at the configured address.
  options.follow_redirects = false;
  options.secure_only = true;
  return net::HttpClient::create(std::move(options));
}

Result<std::string, TileError> fetch_tile(const fs::path& cache_dir, const net::HttpClient& client,
                                          const IgnService& service, TileSource source, std::uint32_t z,
                                          std::uint32_t x, std::uint32_t y) {
  const fs::path path = tile_cache_path(cache_dir, source, z, x, y);
  // The cache comes before the key check, so stored SCAN25 tiles are served without a key or a
  // connection.
  if (auto cached = read_cached(path)) return std::move(*cached);

  if (tile_source_needs_key(source) && (!service.scan25_key || service.scan25_key->empty())) {
    return err(TileError::unavailable("clé d'accès IGN du fond SCAN25 non configurée"));
  }

  net::Request request;
  request.url = tile_request_url(service, source, z, x, y);
  request.max_body_bytes = kTileMaxBytes;
  auto reply = client.send(request);
  if (!reply) {
    std::string text = std::move(reply.error().message);
    // The message may quote the URL, where a key "a/b" reads a%2Fb, so both the plain and the
    // escaped form are masked before the text is passed on.
    if (service.scan25_key) {
      redact(text, *service.scan25_key);
      redact(text, query_escape(*service.scan25_key));
    }
    return err(TileError::unavailable(std::move(text)));
  }
  // This test and the next come before store_tile: an error page or a cut image in the cache would
  // be served on each later call.
  if (!reply->success()) return err(TileError::unavailable("HTTP " + decimal(static_cast<std::uint64_t>(reply->status))));
  if (reply->truncated) return err(TileError::unavailable("réponse de plus de 4 Mio refusée"));

  // A tile that cannot be stored is reported as an error, although its bytes have arrived.
  if (auto stored = store_tile(path, reply->body); !stored) return err(std::move(stored.error()));
  return std::move(reply->body);
}

Result<std::string, TileError> get_tile(const fs::path& cache_dir, const net::HttpClient& client,
                                        const IgnService& service, std::string_view source, std::uint32_t z,
                                        std::uint32_t x, std::uint32_t y) {
  // An unknown source is refused before the cache or the network is touched.
  auto parsed = parse_tile_source(source);
  if (!parsed) return err(std::move(parsed.error()));
  return fetch_tile(cache_dir, client, service, *parsed, z, x, y);
}

}  // namespace nvs::map
