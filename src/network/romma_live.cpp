/*
 * Fetches the latest reading of every station a ROMMA key opens and turns the reply into typed
 * stations, warnings and UTC instants. fetch_romma_live drives it: it checks the shared cache,
 * sends one request if the ten-minute interval allows, then hands the JSON array to
 * read_romma_stations, which reads fields leniently and dates each reading through
 * station_instant. Failures become a RommaApiError, and reply text or client messages pass through
 * mask_romma_key before they enter one. The cache is process-wide and reached through a guard that
 * fetch_romma_live holds from its cache check until the outcome is recorded.
 */
#include "network/romma_live.h"

#include <algorithm>
#include <cmath>

#include "core/helpers.h"
#include "core/json_events.h"
#include "core/json_read.h"
#include "core/utf8.h"
#include "crypto/sha256.h"
#include "import/parsing.h"
#include "net/http_client.h"
#include "network/romma_api.h"

namespace nvs::network {
namespace {

constexpr std::string_view kDefaultBase = "https://www.romma.fr";
// A reading may be dated up to 15 minutes ahead of the caller's clock before station_instant drops
// it as being in the future.
constexpr std::int64_t kFutureToleranceSeconds = 900;
// Longest excerpt of a ROMMA reply kept in an error; kStartChars is the shorter limit used when
// the reply is not JSON at all.
constexpr std::size_t kExcerptChars = 300;
constexpr std::size_t kStartChars = 120;
// The live answer is read whole: a larger one is refused unread.
constexpr std::size_t kRommaLiveMaxBytes = 16 << 20;

std::string first_chars(std::string_view text, std::size_t n) {
  std::string out;
  push_first_chars(out, text, n);
  return out;
}

// Fills only the kind and the detail. Callers that build Http or TropTot errors set status, body
// or minutes themselves afterwards.
RommaApiError make(RommaApiError::Kind kind, std::string detail = {}) {
  RommaApiError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

std::int64_t system_now() { return now_utc().time_since_epoch().count(); }

// Hex of the first 8 bytes of the SHA-256, so 16 digits. It lets the cache tell whether two calls
// used the same key without keeping the key itself.
std::string key_digest(std::string_view key) {
  const auto digest = crypto::sha256(crypto::as_bytes(key));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool is_null_word(std::string_view text) {
  if (text.size() != 4) return false;
  const std::string lower = utf8::lowercase(text);
  return lower == "null";
}

// Digits of a piece of a date or time: 1 or 2 (or `max`) ASCII digits.
std::optional<std::uint32_t> small_number(std::string_view text, std::size_t max_digits) {
  // The length limit also rules out overflow: callers ask for 4 digits at most, so the value stays
  // at or below 9999. Signs and inner spaces are refused by the digit test.
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

// Keeps empty pieces, so "12//24" yields three parts with an empty middle one, which small_number
// then refuses. A text without the separator comes back as a single piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Reads day first: "5/3/24" is 5 March 2024. The final calendar check refuses dates such as 31/02
// whose parts are fine one by one.
std::optional<CivilDate> read_station_date(std::string_view text) {
  const auto parts = split(text, '/');
  if (parts.size() != 3) return std::nullopt;
  const auto day = small_number(parts[0], 2);
  const auto month = small_number(parts[1], 2);
  if (!day || !month) return std::nullopt;
  std::optional<std::uint32_t> year;
  if (parts[2].size() == 2) {
    const auto yy = small_number(parts[2], 2);
    if (yy) year = 2000 + *yy;
  } else {
    // A year that is not two digits long must reach 2000, so "024" or "1999" is refused rather
    // than taken for an old date.
    year = small_number(parts[2], 4);
    if (year && *year < 2000) year.reset();
  }
  if (!year) return std::nullopt;
  const CivilDate date{static_cast<std::int32_t>(*year), *month, *day};
  if (!is_valid_civil_date(date)) return std::nullopt;
  return date;
}

// Returns seconds since local midnight from "h:m" or "h:m:s"; missing seconds count as 0, so
// "14:20" gives 51600.
std::optional<std::int64_t> read_station_time(std::string_view text) {
  const auto parts = split(text, ':');
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  const auto h = small_number(parts[0], 2);
  const auto m = small_number(parts[1], 2);
  std::optional<std::uint32_t> s = 0u;
  if (parts.size() == 3) s = small_number(parts[2], 2);
  // Second 60 is let through for a leap second: "23:59:60" gives 86400, which the caller's
  // addition turns into midnight of the next day.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return static_cast<std::int64_t>(*h) * 3600 + *m * 60 + *s;
}

// Label for warnings only. When the station has no usable name it falls back to its id, while the
// station's own nom field stays empty.
std::string station_name(const Json& element, const std::string& id) {
  if (auto name = station_text_field(element, "station")) return *name;
  return "station " + id;
}

// The UTC instant of a station's local date and time, or none with its warning.
std::optional<std::int64_t> station_instant(const std::string& name, const std::string& date_text,
                                            const std::string& time_text, std::int64_t now,
                                            std::vector<std::string>& warnings) {
  const std::string date_trim(utf8::trim(date_text));
  const std::string time_trim(utf8::trim(time_text));
  const auto date = read_station_date(date_trim);
  const auto time = read_station_time(time_trim);
  if (!date || !time) {
    warnings.push_back(name + " : date « " + date_trim + " " + time_trim + " » illisible, mesure ignorée.");
    return std::nullopt;
  }
  const NaiveDateTime local{days_from_civil(*date) * 86400 + *time, 0};
  // A Paris wall time can match two instants, one or none. On 26 October 2025, 02:30 is 00:30 UTC
  // in summer time and again 01:30 UTC in winter time; on 30 March 2025, 02:30 fits neither offset
  // because the clock jumps over it.
  std::vector<std::int64_t> candidates;
  for (const std::int64_t offset : {7200, 3600})
    if (auto utc = paris_local_to_utc(local, offset)) candidates.push_back(*utc);
  if (candidates.empty()) {
    warnings.push_back(name + " : " + date_trim + " " + time_trim +
                       " n'existe pas à Paris (passage à l'heure d'été), mesure ignorée.");
    return std::nullopt;
  }
  std::sort(candidates.begin(), candidates.end());
  // Picks the latest candidate that is not beyond the tolerance, which relies on the ascending
  // sort. For 02:30 on 26 October 2025, a clock at 00:35 UTC gives 00:30 UTC, and one at 01:35 UTC
  // gives 01:30 UTC. If both lie too far ahead, the earliest stays chosen and the next test
  // rejects it.
  std::int64_t chosen = candidates.front();
  for (const auto c : candidates)
    if (c <= now + kFutureToleranceSeconds) chosen = c;
  if (chosen - now > kFutureToleranceSeconds) {
    warnings.push_back(name + " : mesure datée du " + date_trim + " " + time_trim +
                       ", dans le futur par rapport à l'horloge de ce poste — ignorée.");
    return std::nullopt;
  }
  return chosen;
}

// std::fmod keeps the sign of its argument, hence the correction: -10 becomes 350, and 360 becomes
// 0.
double normalised_degrees(double value) {
  double r = std::fmod(value, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

// Only the text is folded to lower case, so the word must be passed in lower case already. A word
// that would run past the end of the text does not match.
bool ascii_iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[i]) return false;
  }
  return true;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // string cannot loop forever.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string RommaApiError::text() const {
  switch (kind) {
    case Kind::CleIntrouvable:
      return "Aucune clé d'API ROMMA n'est configurée. " + detail;
    case Kind::CleRefusee:
      return "ROMMA a refusé la clé (« no user associated or apikey invalid ») : aucun compte n'y est associé, ou "
             "elle a été mal copiée. Vérifiez-la dans Paramètres → ROMMA en direct.";
    case Kind::TypeInconnu:
      return "ROMMA a répondu « Type error » : le type de requête n'est pas reconnu. L'API a peut-être changé ; "
             "rien n'a été enregistré.";
    case Kind::Api:
      return "ROMMA a répondu : " + detail;
    case Kind::Reseau:
      return "Appel à ROMMA impossible (réseau) : " + detail;
    case Kind::Http:
      return "ROMMA a répondu HTTP " + to_decimal(status) + " : " + body;
    case Kind::Format:
      return "Réponse de ROMMA illisible : " + detail;
    case Kind::TropTot:
      return "Dernier appel à ROMMA il y a moins de 10 minutes : prochain appel possible dans " +
             to_decimal(minutes) + " minute(s). ROMMA publie au pas de 10 minutes.";
  }
  return {};
}

// The name is looked up by the enum's numeric value, so kNames must keep the order of Kind.
// Strings go through Json dump, which quotes and escapes them.
std::string RommaApiError::debug() const {
  static constexpr const char* kNames[] = {"CleIntrouvable", "CleRefusee", "TypeInconnu", "Api",
                                           "Reseau",         "Http",       "Format",      "TropTot"};
  std::string out = kNames[static_cast<int>(kind)];
  switch (kind) {
    case Kind::CleIntrouvable:
    case Kind::Api:
    case Kind::Reseau:
    case Kind::Format:
      return out + "(" + Json(detail).dump() + ")";
    case Kind::Http:
      return out + " { status: " + to_decimal(status) + ", body: " + Json(body).dump() + " }";
    case Kind::TropTot:
      return out + "(" + to_decimal(minutes) + ")";
    default:
      return out;
  }
}

AppError romma_api_app_error(const RommaApiError& error) {
  return AppError::component(AppErrorCase::RommaApi, ComponentError{error.text(), error.debug(), nullptr});
}

Json to_json(const RommaLiveStation& s) {
  // An absent value is written as null, so each member is present in the object whatever the
  // station reported.
  const auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["id_station"] = s.id_station;
  j["nom"] = opt(s.nom);
  j["departement"] = opt(s.departement);
  j["altitude_m"] = opt(s.altitude_m);
  j["latitude"] = opt(s.latitude);
  j["longitude"] = opt(s.longitude);
  j["valide"] = s.valide;
  j["date_locale"] = s.date_locale;
  j["heure_locale"] = s.heure_locale;
  j["timestamp_utc"] = s.timestamp_utc ? Json(format_utc_rfc3339(UtcInstant{*s.timestamp_utc, 0})) : Json(nullptr);
  j["temperature_celsius"] = opt(s.temperature_celsius);
  j["humidity_percent"] = opt(s.humidity_percent);
  j["pressure_hpa"] = opt(s.pressure_hpa);
  j["wind_avg_kmh"] = opt(s.wind_avg_kmh);
  j["wind_gust_kmh"] = opt(s.wind_gust_kmh);
  j["wind_direction_degrees"] = opt(s.wind_direction_degrees);
  j["solar_radiation"] = opt(s.solar_radiation);
  j["pluie_jour_mm"] = opt(s.pluie_jour_mm);
  j["page_url"] = opt(s.page_url);
  return j;
}

// The mutex and the cache are function statics, built on the first call and shared by the whole
// process. The mutex is not recursive: a thread that still holds a guard must not call this again,
// nor call fetch_romma_live, which takes the same lock.
RommaLiveCacheGuard lock_romma_live_cache() {
  static std::mutex mutex;
  static RommaLiveCache cache;
  return RommaLiveCacheGuard(mutex, cache);
}

std::string romma_base_url() { return net::service_base_url(kDefaultBase, "NVS_ROMMA_BASE_URL"); }

// Works in two passes. The first blanks whatever follows "apikey=" in any letter case, even when
// the value differs from the given key; the second replaces the key wherever else it appears, raw
// or percent-encoded. With an empty key only the first pass runs.
std::string mask_romma_key(std::string_view text, std::string_view key) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (ascii_iequals_at(text, i, "apikey=")) {
      out.append(text.substr(i, 7));
      i += 7;
      while (i < text.size()) {
        // Decodes whole characters so that white space outside ASCII also ends the value. The
        // character that ends it stays in the output: "apikey=abc&type=live" becomes
        // "apikey=***&type=live".
        const auto ch = utf8::decode_at(text, i);
        if (ch.code == '"' || ch.code == '&' || ch.code == '\'' || ch.code == ')' ||
            (ch.valid && utf8::is_white_space(ch.code)))
          break;
        i += ch.length;
      }
      out += "***";
      continue;
    }
    out += text[i++];
  }
  if (!key.empty()) {
    replace_all(out, key, "***");
    const std::string encoded = percent_encode(key);
    if (encoded != key) replace_all(out, encoded, "***");
  }
  return out;
}

// Expects the message text without JSON quotes. The key refusal is recognised anywhere in the
// message, but "type error" must be the whole of it. Anything else becomes Api, which callers
// treat as "not a known message".
RommaApiError classify_romma_message(std::string_view text, std::string_view key) {
  const std::string lower = utf8::lowercase(text);
  if (lower.find("no user associated") != std::string::npos || lower.find("apikey invalid") != std::string::npos)
    return make(RommaApiError::Kind::CleRefusee);
  if (utf8::trim(lower) == "type error") return make(RommaApiError::Kind::TypeInconnu);
  // Masking comes before cutting. If the excerpt were cut first, a key straddling the limit would
  // be left half visible and no longer match.
  return make(RommaApiError::Kind::Api, first_chars(mask_romma_key(text, key), kExcerptChars));
}

std::string romma_station_page_prefix() { return romma_base_url() + "/station_24.php?id="; }

std::optional<std::string> romma_station_page_url(std::string_view id) {
  const std::string_view trimmed = utf8::trim(id);
  if (trimmed.empty() || trimmed.size() > 9) return std::nullopt;
  for (char c : trimmed)
    if (c < '0' || c > '9') return std::nullopt;
  return romma_station_page_prefix() + std::string(trimmed);
}

// Works because the month has 31 days: it steps back from the 31st to the nearest Sunday. 31 March
// 2025 is day 20178, a Monday (weekday 1), so the result falls on the 30th. The double remainder
// keeps the weekday from 0 to 6 for days before 1970 too.
std::int64_t last_sunday_0100_utc(std::int32_t year, std::uint32_t month) {
  const std::int64_t day31 = days_from_civil(CivilDate{year, month, 31});
  // 1970-01-01 was a Thursday: weekday 0 = Sunday.
  const std::int64_t weekday = ((day31 + 4) % 7 + 7) % 7;
  return (day31 - weekday) * 86400 + 3600;
}

// Assumes the offset, computes the instant, then checks that this offset applies there. Summer
// time covers the start instant but not the end one, so at exactly 01:00 UTC on the October Sunday
// 3600 is already in force.
std::optional<std::int64_t> paris_local_to_utc(NaiveDateTime local, std::int64_t offset_seconds) {
  const std::int64_t utc = local.seconds - offset_seconds;
  // The negative branch rounds the division down: -1 second belongs to day -1, whereas plain
  // integer division would give day 0 and could pick the wrong year.
  const std::int32_t year = civil_from_days(utc >= 0 ? utc / 86400 : (utc - 86399) / 86400).year;
  const std::int64_t start = last_sunday_0100_utc(year, 3);
  const std::int64_t end = last_sunday_0100_utc(year, 10);
  const std::int64_t in_force = (start <= utc && utc < end) ? 7200 : 3600;
  if (in_force != offset_seconds) return std::nullopt;
  return utc;
}

// Gives one text form to fields that may arrive as a string or a number. Blank strings, the word
// "null" in any case, JSON null, booleans and nested values all count as absent.
std::optional<std::string> station_text_field(const Json& element, const char* key) {
  const auto it = element.find(key);
  if (it == element.end()) return std::nullopt;
  if (it->is_string()) {
    const std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
    if (trimmed.empty() || is_null_word(trimmed)) return std::nullopt;
    return std::string(trimmed);
  }
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    // A whole float is written without decimals, so an id sent as 12.0 becomes "12" and still
    // suits the digits-only page address. The bound keeps the cast within range and the integer
    // exact.
    if (v == std::trunc(v) && std::fabs(v) < 9.0e15) return to_decimal(static_cast<std::int64_t>(v));
    return it->dump();
  }
  return std::nullopt;
}

// Accepts a JSON number or a string holding one, with a decimal comma or point: "12,5" reads as
// 12.5. Unreadable or non-finite values come back as absent, without a warning.
std::optional<double> station_number_field(const Json& element, const char* key) {
  const auto it = element.find(key);
  if (it == element.end()) return std::nullopt;
  if (it->is_number()) {
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  const std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
  if (trimmed.empty() || is_null_word(trimmed)) return std::nullopt;
  std::string text(trimmed);
  std::replace(text.begin(), text.end(), ',', '.');
  const auto v = import::parse_plain_decimal(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

void read_romma_stations(const Json& array, std::int64_t now, RommaLiveAnswer& out) {
  std::size_t index = 0;
  for (const auto& element : array) {
    // Counts from 1 and includes skipped elements, so the number in a warning is the element's
    // position in the array received.
    ++index;
    if (!element.is_object()) {
      out.warnings.push_back("Élément n°" + to_decimal(index) + " ignoré : ce n'est pas une station.");
      continue;
    }
    auto id = station_text_field(element, "id_station");
    if (!id) {
      out.warnings.push_back("Élément n°" + to_decimal(index) + " ignoré : pas d'id_station.");
      continue;
    }
    RommaLiveStation s;
    s.id_station = std::move(*id);
    const std::string name = station_name(element, s.id_station);
    s.nom = station_text_field(element, "station");
    s.departement = station_text_field(element, "departement");
    s.altitude_m = station_number_field(element, "altitude");
    s.latitude = station_number_field(element, "latitude");
    s.longitude = station_number_field(element, "longitude");
    const auto valid = station_number_field(element, "is_valide");
    // A missing or unreadable is_valide counts as not valid.
    s.valide = valid && *valid != 0;
    if (const auto it = element.find("date"); it != element.end() && it->is_string()) s.date_locale = it->get<std::string>();
    if (const auto it = element.find("heure"); it != element.end() && it->is_string())
      s.heure_locale = it->get<std::string>();
    // A reading whose time cannot be used keeps its place in the answer with an empty timestamp;
    // the reason goes to the warnings. The local date and time are kept as received, untrimmed.
    s.timestamp_utc = station_instant(name, s.date_locale, s.heure_locale, now, out.warnings);
    s.temperature_celsius = station_number_field(element, "temperature");
    s.humidity_percent = station_number_field(element, "humidite");
    s.pressure_hpa = station_number_field(element, "pression");
    s.wind_avg_kmh = station_number_field(element, "vent_moyen_10min");
    s.wind_gust_kmh = station_number_field(element, "vent_rafale_maxi_10min");
    // The degrees when they read as a number (null, empty or "null" count as absent), else the text.
    if (auto d = station_number_field(element, "vent_direction_degres")) {
      s.wind_direction_degrees = normalised_degrees(*d);
    } else if (auto text = station_text_field(element, "vent_direction")) {
      s.wind_direction_degrees = parse_wind_direction_text(*text);
    }
    s.solar_radiation = station_number_field(element, "radiation");
    s.pluie_jour_mm = station_number_field(element, "pluie_jour");
    s.page_url = romma_station_page_url(s.id_station);
    out.stations.push_back(std::move(s));
  }
}

Result<RommaLiveAnswer, RommaApiError> fetch_romma_live(const Result<std::string, std::string>& key_lookup,
                                                        std::optional<std::int64_t> persisted_last_call,
                                                        const RommaLiveOptions& options) {
  if (!key_lookup) return err(make(RommaApiError::Kind::CleIntrouvable, key_lookup.error()));
  const std::string& key = *key_lookup;

  net::ClientOptions client_options;
  client_options.user_agent = std::string(kAppUserAgent);
  client_options.connect_timeout = std::chrono::seconds(10);
  client_options.total_timeout = std::chrono::seconds(30);
  client_options.follow_redirects = false;
  client_options.secure_only = true;
  client_options.ca_pem = options.ca_pem;
  auto client = net::HttpClient::create(std::move(client_options));
  // Client messages may quote the address, and the address carries the key in its query, so they
  // are masked before being kept.
  if (!client) return err(make(RommaApiError::Kind::Reseau, mask_romma_key(client.error().message, key)));

  const std::string base = options.base_url.empty() ? romma_base_url() : options.base_url;
  // Encoding keeps a key with characters such as '&' or '#' from breaking up the query.
  const std::string url = base + "/api_export.php/?apikey=" + percent_encode(key) + "&type=live&global=1";
  const std::string digest = key_digest(key);
  const std::int64_t now = options.now ? options.now() : system_now();

  // The lock is held through the network call, so a second caller waits for the first and then
  // finds its result in the cache instead of calling again. The time was read before waiting and
  // can therefore be a little earlier than the recorded last call.
  auto cache = lock_romma_live_cache();
  // A persisted call newer than the one in memory takes over. The key and snapshot held here
  // belong to an older call, so they are dropped, and a request within the interval then gets
  // TropTot rather than stale stations.
  if (persisted_last_call && (!cache->last_call || *cache->last_call < *persisted_last_call)) {
    cache->last_call = persisted_last_call;
    cache->key_digest.reset();
    cache->snapshot.reset();
  }
  if (cache->last_call) {
    const std::int64_t s = now - *cache->last_call;
    // The lower bound tolerates a last call slightly in the future, but if it lies more than 10
    // minutes ahead, as after the clock was set back, it no longer blocks calls.
    if (s < kRommaCallIntervalSeconds && s >= -kRommaCallIntervalSeconds) {
      // The interval applies per key: a different key goes straight to a new call. When no digest
      // is known, the caller is treated as using the same key and has to wait.
      const bool other_key = cache->key_digest && *cache->key_digest != digest;
      if (!other_key) {
        if (cache->key_digest && cache->snapshot) {
          RommaLiveAnswer copy = *cache->snapshot;
          copy.from_cache = true;
          return copy;
        }
        RommaApiError e = make(RommaApiError::Kind::TropTot);
        // Rounds the remaining time up to whole minutes: right after a call this is 659 / 60 = 10,
        // and after 599 seconds it is 60 / 60 = 1, so it never announces 0. The maximum with 0
        // caps it at 10 when the last call is ahead of the clock.
        e.minutes = (659 - std::max<std::int64_t>(s, 0)) / 60;
        return err(std::move(e));
      }
    }
  }

  // Wrapped in a lambda so that each early return inside still passes through the cache update
  // below.
  auto outcome = [&]() -> Result<RommaLiveAnswer, RommaApiError> {
    net::Request request;
    request.url = url;
    request.max_body_bytes = kRommaLiveMaxBytes;
    auto response = (*client)->send(request);
    if (!response) return err(make(RommaApiError::Kind::Reseau, mask_romma_key(response.error().message, key)));
    if (response->truncated) return err(make(RommaApiError::Kind::Format, "réponse de plus de 16 Mio"));
    const std::string_view body = utf8::trim(response->body);
    if (!response->success()) {
      const auto parsed = read_json_tree(body);
      if (parsed && parsed->is_string()) {
        RommaApiError e = classify_romma_message(parsed->get_ref<const std::string&>(), key);
        // A recognised message, such as a refused key, says more than the HTTP status and wins
        // over it; any other text is reported with the status.
        if (e.kind != RommaApiError::Kind::Api) return err(std::move(e));
      }
      RommaApiError e = make(RommaApiError::Kind::Http);
      e.status = static_cast<std::uint16_t>(response->status);
      e.body = first_chars(mask_romma_key(response->body, key), kExcerptChars);
      return err(std::move(e));
    }
    std::string_view text = body;
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // A list of stations: the ceiling of documents of records.
    JsonTreeBuilder builder(json_records_ceiling(text.size()));
    const auto read = read_json_tree(text, builder);
    if (!read && read.error().kind == JsonReadFailure::Kind::TooDeep)
      return err(make(RommaApiError::Kind::Format, json_nesting_complaint()));
    if (!read && read.error().kind == JsonReadFailure::Kind::TooLarge)
      return err(make(RommaApiError::Kind::Format,
                      "sa lecture demanderait " + json_tree_ceiling_amount(builder.ceiling())));
    // ROMMA's message may also come as bare text instead of a JSON string, so the known messages
    // are tried before the reply is called unreadable.
    if (!read) {
      RommaApiError e = classify_romma_message(text, key);
      if (e.kind != RommaApiError::Kind::Api) return err(std::move(e));
      return err(make(RommaApiError::Kind::Format, "ce n'est pas du JSON (début : « " +
                                                       first_chars(mask_romma_key(text, key), kStartChars) + " »)"));
    }
    const Json& parsed = *read;
    // Even a successful status can carry an error: a lone JSON string is a message, not a list of
    // stations.
    if (parsed.is_string()) return err(classify_romma_message(parsed.get_ref<const std::string&>(), key));
    if (!parsed.is_array()) return err(make(RommaApiError::Kind::Format, "un tableau de stations était attendu"));
    RommaLiveAnswer answer;
    read_romma_stations(parsed, now, answer);
    answer.fetched_at = now;
    return answer;
  }();

  // Failed calls count too. They clear the snapshot but start the interval, so a retry with the
  // same key within 10 minutes gets TropTot and sends no request.
  cache->last_call = now;
  cache->key_digest = digest;
  if (outcome) {
    cache->snapshot = *outcome;
  } else {
    cache->snapshot.reset();
  }
  return outcome;
}

}  // namespace nvs::network
