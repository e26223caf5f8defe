/*
 * Looks up the ground elevation of one position over HTTP. ign_altitude checks the coordinates,
 * builds a client, sends one size-limited request and passes the body to parse_altitude_answer,
 * which takes the number out of the JSON. A step that fails returns an AltitudeError holding a
 * complete French sentence. Nothing is kept between calls.
 */
#include "map/altitude.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/json.h"
#include "core/json_events.h"
#include "core/json_read.h"
#include "net/http_client.h"

namespace nvs::map {

namespace {

// Shortest text that reads back as the same number, never in exponent form.
std::string shortest_decimal(double v) {
  // Handled before to_chars, which would spell it "nan".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // 1e308 has 309 digits and 5e-324 has 324 decimals, so 400 bytes hold any double in fixed form.
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return "?";
  return std::string(buf.data(), end);
}

std::string six_decimals(double v) {
  std::array<char, 400> buf{};
  // to_chars ignores the locale, so the URL gets a point and not a French comma: 2.35 gives
  // 2.350000.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 6);
  if (ec != std::errc()) return "0.000000";
  return std::string(buf.data(), end);
}

std::string decimal(long n) {
  std::array<char, 24> buf{};
  // A 64-bit long needs at most 20 characters with its sign, so the buffer suffices and ec can be
  // ignored.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  (void)ec;
  return std::string(buf.data(), end);
}

AltitudeError fail(std::string text) { return AltitudeError{std::move(text)}; }

// The cause of a transport failure in French (the client's own text is in English).
std::string cause_en_francais(net::TransportErrorKind kind) {
  // There is no default label, so compilers can warn when a new kind lacks a text; Other falls
  // through to the general sentence.
  switch (kind) {
    case net::TransportErrorKind::Setup: return "requête impossible à préparer";
    case net::TransportErrorKind::InvalidUrl: return "adresse du service invalide";
    case net::TransportErrorKind::NameResolution: return "nom du serveur introuvable";
    case net::TransportErrorKind::ConnectionRefused: return "connexion refusée";
    case net::TransportErrorKind::Connect: return "connexion impossible";
    case net::TransportErrorKind::Tls: return "échec de la connexion sécurisée";
    case net::TransportErrorKind::Timeout: return "délai de réponse dépassé";
    case net::TransportErrorKind::Interrupted: return "échange interrompu";
    case net::TransportErrorKind::TooManyRedirects: return "trop de redirections";
    case net::TransportErrorKind::Refused: return "adresse refusée (https ou machine locale seulement)";
    case net::TransportErrorKind::Aborted: return "échange abandonné";
    case net::TransportErrorKind::Other: break;
  }
  return "erreur de transfert";
}

}  // namespace

std::string altitude_request_url(const std::string& base_url, double latitude, double longitude) {
  // base_url must come without a trailing slash, since kAltitudePath begins with one. The
  // coordinates are not checked here; ign_altitude does that before calling.
  return base_url + std::string(kAltitudePath) + "?lon=" + six_decimals(longitude) + "&lat=" + six_decimals(latitude) +
         "&resource=ign_rge_alti_wld&zonly=true";
}

Result<double, AltitudeError> parse_altitude_answer(const std::string& body) {
  auto read = read_json_tree(body);
  if (!read) return err(fail("réponse IGN illisible : " + read.error().text));
  const Json& doc = *read;
  if (!doc.is_object()) return err(fail("réponse IGN sans altitude"));
  auto it = doc.find("elevations");
  // The emptiness test must precede the access to element 0 below.
  if (it == doc.end() || !it->is_array() || it->empty()) return err(fail("réponse IGN sans altitude"));

  // Only the first element counts, as one position is sent per request. Both [12.3] and [{"z":
  // 12.3}] are understood.
  const Json& first = (*it)[0];
  double elevation = 0;
  if (first.is_number()) {
    elevation = first.get<double>();
  } else if (first.is_object() && first.contains("z") && first["z"].is_number()) {
    elevation = first["z"].get<double>();
  } else {
    return err(fail("altitude IGN illisible"));
  }
  // Tested before rounding and with <=, so -99999 is refused as well, while a real elevation below
  // sea level such as -3.2 passes.
  if (elevation <= kAltitudeNoData) {
    return err(fail("pas d'altitude IGN à cet endroit : le RGE ALTI ne couvre que la France (hors mer)"));
  }
  // 123.46 becomes 1234.6, then 1235, then 123.5; halves round away from zero.
  return std::round(elevation * 10.0) / 10.0;
}

Result<double, AltitudeError> ign_altitude(double latitude, double longitude, const std::string& base_url,
                                           const std::string& user_agent, std::chrono::milliseconds timeout) {
  // The bounds are inclusive: the poles and the 180° meridian pass. Bad input is refused before a
  // client is built.
  const bool valid = std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90.0 && latitude <= 90.0 &&
                     longitude >= -180.0 && longitude <= 180.0;
  if (!valid) {
    return err(fail("coordonnées invalides : " + shortest_decimal(latitude) + ", " + shortest_decimal(longitude)));
  }

  net::ClientOptions options;
  options.user_agent = user_agent;
  options.total_timeout = timeout;
  options.follow_redirects = false;
  options.secure_only = true;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return err(fail("connexion impossible à préparer (" + cause_en_francais(client.error().kind) + ")"));

  net::Request request;
  request.url = altitude_request_url(base_url, latitude, longitude);
  request.max_body_bytes = kAltitudeMaxBytes;
  auto reply = (*client)->send(request);
  if (!reply) {
    const auto& e = reply.error();
    // A status on the error means the server had begun to answer before the exchange broke off.
    // Without one, the user is told to check the connection.
    if (e.status) return err(fail("réponse de l'IGN interrompue (" + cause_en_francais(e.kind) + ")"));
    return err(fail("service IGN injoignable, vérifiez la connexion Internet (" + cause_en_francais(e.kind) + ")"));
  }
  if (!reply->success()) {
    return err(fail("service IGN indisponible pour l'instant (code " + decimal(reply->status) +
                    "), réessayez plus tard"));
  }
  // Tested before parsing, because cut JSON would otherwise be reported as unreadable and hide the
  // real cause.
  if (reply->truncated) return err(fail("réponse IGN trop volumineuse (plus de 64 Kio)"));
  return parse_altitude_answer(reply->body);
}

}  // namespace nvs::map
