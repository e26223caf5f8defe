/*
 * Asks the server for a newer version and filters what it answers. A check reads the stored
 * settings, runs the query it was given, reads the settings again, then records the time and
 * builds the JSON answer. The HTTP query yields an offer, no offer or an error text, and keeps a
 * link only if it lies under the origin's downloads folder. Addresses to be opened later go
 * through a separate check that also accepts the download page.
 */
#include "update/update_check.h"

#include "net/server_origin.h"

#include "core/helpers.h"
#include "core/identity.h"
#include "core/json_read.h"
#include "core/json_strict.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "net/http_client.h"
#include "store/settings.h"
#include "update/version.h"

namespace nvs::update {

namespace {

constexpr std::size_t kMaxAnswerBytes = 65536;
constexpr std::size_t kMaxNotesChars = 4000;
constexpr std::size_t kMaxUrlBytes = 300;

// Text that is no number or is out of range gives no value, so a damaged setting reads as if no
// check had been made.
std::optional<std::int64_t> parse_epoch(std::string_view text) {
  const auto v = parse_signed_decimal(text);
  if (!v || !epoch_seconds_in_range(*v)) return std::nullopt;
  return v;
}

Result<std::string, std::string> required_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return err("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return err(invalid_type_text(*it, "a string") + " for `" + key + "`");
  return it->get<std::string>();
}

// An absent key and a null both mean no value; required_text refuses both.
Result<std::optional<std::string>, std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return err(invalid_type_text(*it, "a string") + " for `" + key + "`");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string update_server_origin() { return net::server_origin(); }

std::string downloads_prefix(std::string_view origin) { return std::string(origin) + "/nvs/downloads/"; }
std::string download_page_prefix(std::string_view origin) { return std::string(origin) + "/nvs/download/?maj="; }

// The first database error ends the reading, so settings are never returned half read.
Result<UpdateSettings, store::DbError> read_update_settings(store::Db& db) {
  UpdateSettings s;
  auto mode = store::get_app_setting(db, kModeSetting);
  if (!mode) return err(mode.error());
  auto channel = store::get_app_setting(db, kChannelSetting);
  if (!channel) return err(channel.error());
  auto skipped = store::get_app_setting(db, kSkippedSetting);
  if (!skipped) return err(skipped.error());
  auto last = store::get_app_setting(db, kLastCheckSetting);
  if (!last) return err(last.error());
  // Notification is the default: only "off", blanks around it ignored, turns it off, while a
  // missing or unknown value leaves it on. The beta channel works the other way and needs "beta"
  // to be stored.
  s.notify = !(*mode && utf8::trim(**mode) == "off");
  s.beta = *channel && utf8::trim(**channel) == "beta";
  // An empty stored text counts as no skipped version.
  if (*skipped && !(*skipped)->empty()) s.skipped_version = **skipped;
  if (*last) s.last_check_at = parse_epoch(**last);
  return s;
}

Json update_settings_json(const UpdateSettings& s) {
  Json j = Json::object();
  j["mode"] = s.notify ? "notify" : "off";
  j["channel"] = s.beta ? "beta" : "stable";
  j["current_version"] = identity::kVersion;
  j["current_is_prerelease"] = is_prerelease(current_version());
  j["skipped_version"] = s.skipped_version ? Json(*s.skipped_version) : Json(nullptr);
  j["last_check_at"] = s.last_check_at ? Json(format_utc_rfc3339(UtcInstant{*s.last_check_at, 0})) : Json(nullptr);
  return j;
}

Json update_offer_json(const UpdateOffer& offer) {
  Json j = Json::object();
  j["version"] = offer.version;
  j["notes"] = offer.notes;
  j["url"] = offer.url;
  j["pub_date"] = offer.pub_date ? Json(*offer.pub_date) : Json(nullptr);
  j["prerelease"] = offer.prerelease;
  return j;
}

Result<std::optional<UpdateOffer>, std::string> query_update_server(bool beta, const UpdateServer& server) {
  net::ClientOptions options;
  options.user_agent = std::string(kAppUserAgent);
  options.total_timeout = std::chrono::seconds(15);
  // A redirect is not followed, so it arrives as a status other than 200 and becomes an error
  // below.
  options.follow_redirects = false;
  options.secure_only = true;
  options.ca_pem = server.ca_pem;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return err(client.error().message);

  net::Request request;
  // The running version is part of the path. For version 1.2.0 on the beta channel, the address
  // ends in linux/x86_64/1.2.0?channel=beta.
  request.url = server.origin + "/nvs/api/v1/update/linux/x86_64/" + std::string(identity::kVersion);
  if (beta) request.url += "?channel=beta";
  request.max_body_bytes = kMaxAnswerBytes;
  auto sent = (*client)->send(request);
  if (!sent) {
    if (sent.error().kind == net::TransportErrorKind::Timeout) return err(std::string("délai dépassé"));
    return err(sent.error().message);
  }
  const net::Response& response = *sent;
  // Status 204 means that there is nothing to offer: a success with an empty optional, not an
  // error.
  if (response.status == 204) return std::optional<UpdateOffer>{};
  if (response.status != 200) return err("statut HTTP " + std::to_string(response.status));
  // A cut answer is refused before parsing, so its size is reported and not a misleading JSON
  // error.
  if (response.truncated) return err(net::too_large_answer_text(kMaxAnswerBytes));

  std::string_view body = response.body;
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\n' ||
                           body.front() == '\r'))
    body.remove_prefix(1);
  auto parsed = parse_json_strict(body);
  if (!parsed) return err("réponse illisible (" + parsed.error() + ")");
  if (!parsed->is_object()) return err("réponse illisible (" + invalid_type_text(*parsed, "struct ServerAnswer") + ")");
  auto version = required_text(*parsed, "version");
  if (!version) return err("réponse illisible (" + version.error() + ")");
  auto url = required_text(*parsed, "url");
  if (!url) return err("réponse illisible (" + url.error() + ")");
  auto pub_date = optional_text(*parsed, "pub_date");
  if (!pub_date) return err("réponse illisible (" + pub_date.error() + ")");
  std::string notes;
  // Missing notes give an empty text, but a null is refused, unlike for `pub_date`.
  if (auto it = parsed->find("notes"); it != parsed->end()) {
    if (!it->is_string()) return err("réponse illisible (" + invalid_type_text(*it, "a string") + " for `notes`)");
    notes = it->get<std::string>();
  }

  const auto offered = parse_version(*version);
  if (!offered) return err("numéro de version invalide : " + quoted_excerpt(*version));
  // The server's word is not enough: an equal or older version gives no offer. This comes before
  // the link test, so a bad link matters only for a newer version.
  if (compare_versions(*offered, current_version()) <= 0) return std::optional<UpdateOffer>{};
  const std::string prefix = downloads_prefix(server.origin);
  // The prefix holds the whole origin and a closing slash, so a longer host name that merely
  // begins like the origin does not match. Two dots are refused anywhere because they could lead
  // out of the folder. A link of 300 bytes passes, one of 301 does not.
  if (!url->starts_with(prefix) || url->size() > kMaxUrlBytes || url->find("..") != std::string::npos)
    return err(std::string("lien de téléchargement hors du domaine attendu, ignoré"));

  UpdateOffer offer;
  offer.version = *version;
  push_first_chars(offer.notes, notes, kMaxNotesChars);
  offer.url = *url;
  offer.pub_date = *pub_date;
  offer.prerelease = is_prerelease(*offered);
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<Json, AppError> check_for_update(store::Db& db, bool manual, const UpdateQuery& query) {
  auto before = read_update_settings(db);
  if (!before) return err(store::app_error_of(before.error()));
  // Three levels: no outer value means that no query ran, an error means that it failed, and an
  // empty inner optional means that no update is offered.
  std::optional<Result<std::optional<UpdateOffer>, std::string>> outcome;
  if (before->notify || manual) {
    try {
      outcome = query(before->beta);
    } catch (const std::exception& e) {
      return err(AppError::other(std::string("La vérification n'a pas pu aboutir : ") + e.what()));
    }
  }
  // The query can last several seconds and the settings may change meanwhile, so the second
  // reading decides what is answered.
  auto after = read_update_settings(db);
  if (!after) return err(store::app_error_of(after.error()));
  Json answer = Json::object();
  answer["current_version"] = identity::kVersion;
  // If notification was turned off during an automatic check, its result is dropped, even an
  // error. If it was turned on too late for the query to run, there is no outcome to report
  // either.
  if ((!after->notify && !manual) || !outcome) {
    answer["available"] = nullptr;
    answer["skipped"] = false;
    answer["checked"] = false;
    return answer;
  }
  // A failed query returns before the time is stored, so the last check stays that of the last
  // query that succeeded.
  if (!*outcome) return err(AppError::other("Vérification des mises à jour impossible : " + outcome->error()));
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (auto w = store::set_app_setting(db, kLastCheckSetting, std::to_string(now)); !w)
    return err(store::app_error_of(w.error()));
  const auto& offer = **outcome;
  // The texts are compared exactly, so skipping 1.2.0 does not hide 1.2.1. A skipped offer is
  // still sent, with the flag beside it.
  const bool skipped = offer && after->skipped_version && offer->version == *after->skipped_version;
  answer["available"] = offer ? update_offer_json(*offer) : Json(nullptr);
  answer["skipped"] = skipped;
  answer["checked"] = true;
  return answer;
}

// Accepts two forms: anything under the downloads folder, or the download page followed by one
// version number.
Result<void, std::string> check_download_url(std::string_view url, std::string_view origin) {
  const std::string refusal = "Adresse de téléchargement non autorisée : " + std::string(url);
  const std::string downloads = downloads_prefix(origin);
  // The minimum length is that of the downloads prefix. The page prefix is four characters longer,
  // so this test turns away no valid page address.
  if (url.size() > kMaxUrlBytes || url.size() < downloads.size() || url.find("..") != std::string_view::npos)
    return err(refusal);
  if (url.starts_with(downloads)) return {};
  const std::string page = download_page_prefix(origin);
  if (!url.starts_with(page)) return err(refusal);
  const std::string_view version = url.substr(page.size());
  // The version must have 1 to 40 characters. The set allowed below leaves out & and %, so
  // 1.2.0-beta.1 gets through the loop but a second query parameter or an escaped character does
  // not.
  if (version.empty() || version.size() > 40) return err(refusal);
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return err(refusal);
  }
  // The character test alone would let plain letters through, so the text must also parse as a
  // version.
  if (!parse_version(version)) return err(refusal);
  return {};
}

}  // namespace nvs::update
