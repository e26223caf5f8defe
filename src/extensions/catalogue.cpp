/*
 * Downloads the extension catalogue, checks its entries and writes the result as JSON.
 * fetch_extension_catalogue drives the work: fetch_capped gets the text, parse_catalogue turns it
 * into entries, and check_catalogue_entry tests the identifier, address, size and signature of
 * each before it is listed. A malformed document fails as a whole, whereas an entry that fails its
 * check is logged and left out. Listings also carry local state taken from the host: installed
 * version, compatibility and a staged copy awaiting restart.
 */
#include "extensions/catalogue.h"

#include <chrono>
#include <filesystem>

#include "core/helpers.h"
#include "core/json.h"
#include "core/json_read.h"
#include "core/json_strict.h"
#include "crypto/base64.h"
#include "net/http_client.h"
#include "net/server_origin.h"

namespace nvs::extensions {

namespace {

constexpr const char* kRequired[] = {"id", "name", "version", "api_version", "size", "sha256", "signature", "url"};

Result<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return err(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

Result<CatalogueEntry, std::string> read_entry(const Json& j) {
  if (!j.is_object()) return err(invalid_type_text(j, "struct EntreeCatalogue"));
  // All required names are tested before any value is read, so a missing field is reported ahead
  // of a wrong type and the at() calls below find their keys.
  for (const char* key : kRequired)
    if (!j.contains(key)) return err("missing field `" + std::string(key) + "`");
  CatalogueEntry e;
  NVS_TRY_ASSIGN(e.id, read_text(j.at("id")));
  NVS_TRY_ASSIGN(e.name, read_text(j.at("name")));
  NVS_TRY_ASSIGN(e.version, read_text(j.at("version")));
  std::uint64_t api = 0;
  NVS_TRY_ASSIGN(api, read_unsigned(j.at("api_version"), 0xFFFFFFFFu, "u32"));
  // The limit given to read_unsigned is the largest 32-bit value, so nothing is lost in this cast.
  e.api_version = static_cast<std::uint32_t>(api);
  NVS_TRY_ASSIGN(e.size, read_unsigned(j.at("size"), UINT64_MAX, "u64"));
  NVS_TRY_ASSIGN(e.sha256, read_text(j.at("sha256")));
  NVS_TRY_ASSIGN(e.signature, read_text(j.at("signature")));
  NVS_TRY_ASSIGN(e.url, read_text(j.at("url")));
  // The one optional field; when absent it keeps its default.
  if (j.contains("description")) NVS_TRY_ASSIGN(e.description, read_text(j.at("description")));
  return e;
}

}  // namespace

CatalogueSource default_catalogue_source() {
  CatalogueSource source;
  // Only the origin is set here; the other members keep the defaults of CatalogueSource.
  source.origin = net::server_origin();
  return source;
}

// Strips the scheme, then the path, then the port: "host:8443/path" gives "host". When a separator
// is absent, find returns npos and substr keeps the rest.
std::string origin_host(std::string_view origin) {
  if (auto p = origin.find("://"); p != std::string_view::npos) origin.remove_prefix(p + 3);
  origin = origin.substr(0, origin.find('/'));
  // A bracketed IPv6 host contains colons itself, so it is cut after ']' and not at the first ':'.
  if (origin.starts_with('[')) return std::string(origin.substr(0, origin.find(']') + 1));
  return std::string(origin.substr(0, origin.find(':')));
}

Result<std::string, std::string> fetch_capped(const CatalogueSource& source, const std::string& url,
                                              std::size_t limit) {
  net::ClientOptions options;
  options.user_agent = std::string(kAppUserAgent);
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(120);
  // A redirect is not followed; its 3xx status ends up as an HTTP error below.
  options.follow_redirects = false;
  options.secure_only = true;
  options.ca_pem = source.ca_pem;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return err("client HTTP : " + client.error().message);
  net::Request request;
  request.url = url;
  // One byte above the limit tells a body of exactly `limit` bytes, which is accepted, from a
  // longer one. With a limit of 100, up to 101 bytes are requested and a body of 101 is refused.
  request.max_body_bytes = limit + 1;
  const std::string host = origin_host(source.origin);
  auto response = (*client)->send(request);
  if (!response) {
    // A failed transfer may still carry a status. A status outside 200-299 is reported as such;
    // with a 2xx the error is put down to reading the body.
    if (response.error().status) {
      const long status = *response.error().status;
      // The bare text "404" is a signal that fetch_extension_catalogue compares literally, so it
      // must not be reworded.
      if (status == 404) return err(std::string("404"));
      if (status < 200 || status > 299) return err(host + " : HTTP " + std::to_string(status));
      return err("lecture : " + response.error().message);
    }
    return err(host + " injoignable : " + response.error().message);
  }
  if (response->status == 404) return err(std::string("404"));
  if (!response->success()) return err(host + " : HTTP " + std::to_string(response->status));
  if (response->truncated || response->body.size() > limit) return err(std::string("réponse trop volumineuse"));
  return std::move(response->body);
}

Result<std::vector<CatalogueEntry>, std::string> parse_catalogue(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return err(std::move(doc).error());
  if (!doc->is_object()) return err(invalid_type_text(*doc, "struct Catalogue"));
  std::vector<CatalogueEntry> entries;
  auto it = doc->find("extensions");
  // A catalogue without the "extensions" member is valid and empty.
  if (it == doc->end()) return entries;
  if (!it->is_array()) return err(invalid_type_text(*it, "a sequence"));
  for (const auto& item : *it) {
    auto entry = read_entry(item);
    // One unreadable entry rejects the whole catalogue.
    if (!entry) return err(std::move(entry).error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Joins the context, id, version, API version in decimal and hash with zero bytes. The separators
// keep neighbouring fields apart: "ab" and "c" do not give the same message as "a" and "bc". Order
// and separators must match what was signed, or verification fails.
std::string catalogue_signed_message(std::string_view id, std::string_view version, std::uint32_t api_version,
                                     std::string_view sha256) {
  std::string m(kCatalogueContext);
  m += '\0';
  m += id;
  m += '\0';
  m += version;
  m += '\0';
  m += std::to_string(api_version);
  m += '\0';
  m += sha256;
  return m;
}

Result<void, std::string> check_catalogue_entry(const CatalogueEntry& e, const CatalogueSource& source) {
  // The identifier comes first because it goes into the messages below and, in
  // fetch_extension_catalogue, into a file path.
  if (auto invalid = invalid_folder_id_text(e.id)) return err(std::move(*invalid));
  const std::string prefix = source.origin + std::string(kDownloadPath);
  // The address must begin with this source's own origin and download path; ".." is refused
  // anywhere in it so that it cannot climb out of that path.
  if (e.url.size() < prefix.size() || !e.url.starts_with(prefix) || e.url.find("..") != std::string::npos ||
      e.url.size() > kDownloadUrlMaxBytes)
    return err(e.id + " : adresse de téléchargement non autorisée");
  // Both ends are allowed: 1 byte and exactly kArchiveMaxBytes pass.
  if (e.size < 1 || e.size > kArchiveMaxBytes) return err(e.id + " : taille annoncée invalide");
  auto signature = crypto::base64_decode(e.signature);
  if (!signature || signature->size() != 64) return err(e.id + " : signature illisible");
  const std::string message = catalogue_signed_message(e.id, e.version, e.api_version, e.sha256);
  if (!crypto::ed25519_verify(source.key, crypto::as_bytes(message), *signature))
    return err(e.id + " : signature invalide, extension refusée");
  return {};
}

Result<std::vector<CatalogueListing>, std::string> fetch_extension_catalogue(ExtensionHost& host,
                                                                             const CatalogueSource& source) {
  std::vector<CatalogueListing> listings;
  auto body = fetch_capped(source, source.origin + std::string(kCataloguePath), kCatalogueMaxBytes);
  if (!body) {
    // A server without a catalogue counts as having no extensions, not as an error.
    if (body.error() == "404") return listings;
    return err(std::move(body).error());
  }
  auto entries = parse_catalogue(*body);
  if (!entries) return err("catalogue illisible : " + entries.error());
  const auto installed = snapshot_extensions(host);
  for (auto& e : *entries) {
    // Skipped before the checks, so this entry is neither listed nor logged.
    if (e.id == "thermique") continue;
    if (auto ok = check_catalogue_entry(e, source); !ok) {
      host.print_error("[nvs] catalogue : " + ok.error());
      continue;
    }
    CatalogueListing l;
    for (const auto& info : installed)
      if (info.id == e.id) l.installed_version = info.version;
    // Compatibility is strict equality; a lower API version does not qualify either.
    l.compatible = e.api_version == kHostApiVersion;
    std::error_code ec;
    // With the error_code overload a file system failure reads as not pending and does not throw.
    l.pending_restart = std::filesystem::exists(host.data_dir / kStagedDir / e.id, ec);
    // Moved last because the lines above still read `e`.
    l.entry = std::move(e);
    listings.push_back(std::move(l));
  }
  return listings;
}

std::string catalogue_listing_json(const CatalogueListing& l) {
  const auto& e = l.entry;
  std::string out = "{\"id\":";
  // write_json_string supplies the quotes along with the text, so none are added here; numbers and
  // booleans are appended bare.
  write_json_string(out, e.id);
  out += ",\"name\":";
  write_json_string(out, e.name);
  out += ",\"version\":";
  write_json_string(out, e.version);
  out += ",\"api_version\":" + std::to_string(e.api_version) + ",\"description\":";
  write_json_string(out, e.description);
  out += ",\"size\":" + std::to_string(e.size) + ",\"sha256\":";
  write_json_string(out, e.sha256);
  out += ",\"signature\":";
  write_json_string(out, e.signature);
  out += ",\"url\":";
  write_json_string(out, e.url);
  out += ",\"installed_version\":";
  if (l.installed_version)
    write_json_string(out, *l.installed_version);
  else
    out += "null";
  out += std::string(",\"compatible\":") + (l.compatible ? "true" : "false");
  out += std::string(",\"pending_restart\":") + (l.pending_restart ? "true" : "false") + "}";
  return out;
}

std::string catalogue_list_json(const std::vector<CatalogueListing>& listings) {
  std::string out = "[";
  for (std::size_t i = 0; i < listings.size(); ++i) {
    // A comma goes before every item but the first; an empty list gives "[]".
    if (i) out += ',';
    out += catalogue_listing_json(listings[i]);
  }
  return out + "]";
}

}  // namespace nvs::extensions
