#pragma once
// The maker's signed extension catalogue: the capped download, the reading of the document, the
// checks and signature of each entry, and the listing the page shows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "crypto/ed25519.h"
#include "extensions/registry.h"

namespace nvs::extensions {

inline constexpr std::string_view kCatalogueContext = "nvs-catalogue-v1";  // 16 bytes
inline constexpr std::string_view kCataloguePath = "/nvs/downloads/extensions/catalogue.json";
inline constexpr std::string_view kDownloadPath = "/nvs/downloads/extensions/";
inline constexpr std::size_t kCatalogueMaxBytes = 1048576;
inline constexpr std::uint64_t kArchiveMaxBytes = 67108864;
inline constexpr std::size_t kDownloadUrlMaxBytes = 300;

struct CatalogueEntry {
  std::string id;
  std::string name;
  std::string version;
  std::uint32_t api_version = 0;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;  // Base64 of 64 bytes
  std::string url;
  std::string description;
};

struct CatalogueListing {
  CatalogueEntry entry;
  std::optional<std::string> installed_version;
  bool compatible = false;
  bool pending_restart = false;
};

// Where the catalogue comes from and what signs it. The shipped program uses the defaults; tests
// hand their own origin, CA and key.
struct CatalogueSource {
  std::string origin;    // "https://host[:port]", no trailing slash
  std::string ca_pem;    // trusted instead of the system store when not empty
  crypto::Ed25519PublicKey key = crypto::builtin_catalogue_key();
};

// The maker's origin (NVS_SERVER_ORIGIN when acceptable, else the build's) and the built-in key.
CatalogueSource default_catalogue_source();

// The host of an origin, without scheme and port ("nivaloe.invalid").
std::string origin_host(std::string_view origin);

// GET with at most `limit` body bytes. Errors: "client HTTP : …", "{host} injoignable : …", "404",
// "{host} : HTTP {status}", "lecture : …", "réponse trop volumineuse".
Result<std::string, std::string> fetch_capped(const CatalogueSource& source, const std::string& url,
                                              std::size_t limit);

// Reads the catalogue document; the error is the JSON reader's message.
Result<std::vector<CatalogueEntry>, std::string> parse_catalogue(std::string_view text);

// The signed message of an entry: context, 0, id, 0, version, 0, api_version in decimal, 0, sha256.
std::string catalogue_signed_message(std::string_view id, std::string_view version, std::uint32_t api_version,
                                     std::string_view sha256);

// The checks of one entry, in order: id, url, size, key, signature form, signature.
Result<void, std::string> check_catalogue_entry(const CatalogueEntry& entry, const CatalogueSource& source);

// Fetches and checks the catalogue; refused entries are reported on the host's error sink as
// "[nvs] catalogue : {reason}" and left out; "thermique" is left out silently. A 404 is an empty list.
Result<std::vector<CatalogueListing>, std::string> fetch_extension_catalogue(ExtensionHost& host,
                                                                             const CatalogueSource& source);

// Compact JSON, members in the order id, name, version, api_version, description, size, sha256,
// signature, url, installed_version, compatible, pending_restart.
std::string catalogue_listing_json(const CatalogueListing& listing);
std::string catalogue_list_json(const std::vector<CatalogueListing>& listings);

}  // namespace nvs::extensions
