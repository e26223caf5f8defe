/*
 * Turns failures of the Infoclimat client into one error value, then into two texts: a French
 * sentence for the page and a compact form for diagnosis, both carried by the application error. A
 * server answer can first be tested for refusal markers and then wrapped in the long key
 * explanation with a short excerpt. Masking is a separate step on plain text: neither the
 * factories nor the two text forms apply it, so a caller must mask a text before putting it in an
 * error.
 */
#include "relay/infoclimat_error.h"

#include <array>

#include "core/helpers.h"
#include "core/json.h"
#include "core/utf8.h"

namespace nvs::relay {
namespace {

// Quotes and escapes the text as a JSON string. The `replace` handler puts U+FFFD in place of
// invalid UTF-8, where the default handler would throw, so a damaged server answer can still be
// described.
std::string json_quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty needle matches at every position, so the loop below would never end.
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Resumes after the inserted text, so a replacement that itself contains `what` is not
    // replaced again.
    pos += with.size();
  }
}

// First half of the explanation; `infoclimat_key_refused_error` puts the page address between this
// text and `kExplanationEnd`, which is why the second half starts with a space.
constexpr std::string_view kExplanation =
    "La clé d'API Infoclimat a été refusée.\n"
    "\n"
    "CAUSE LA PLUS PROBABLE : l'adresse IP publique de ce poste a changé. Infoclimat lie chaque clé à "
    "l'IP déclarée au moment de sa génération ; si la box a redémarré, si l'opérateur a renouvelé le "
    "bail, ou si l'appel part d'un autre réseau (VPN, partage de connexion, autre lieu), la clé cesse de "
    "fonctionner — alors qu'elle est toujours valide en soi. Le message renvoyé par l'API ne le dit pas "
    "clairement, c'est le piège.\n"
    "\n";

constexpr std::string_view kExplanationEnd =
    " depuis CE poste, se connecter, regénérer une clé, puis remplacer le contenu de "
    "Clee.API/API.Infoclimat.env.\n"
    "Attention : c'est l'IP publique de la machine qui exécute la requête qu'il faut déclarer, pas "
    "l'adresse locale de la box ou du routeur.\n"
    "\n"
    "AUTRE POSSIBILITÉ, moins fréquente : la clé elle-même est fausse, tronquée ou révoquée. L'écran "
    "Paramètres affiche ses derniers caractères et sa longueur — de quoi vérifier d'un coup d'œil "
    "qu'elle correspond bien à celle générée sur le site.";

}  // namespace

InfoclimatError InfoclimatError::of(Kind k, std::string text) {
  InfoclimatError e;
  e.kind = k;
  e.text = std::move(text);
  return e;
}

InfoclimatError InfoclimatError::http(std::uint16_t status, std::string body) {
  InfoclimatError e;
  e.kind = Kind::Http;
  e.status = status;
  e.body = std::move(body);
  return e;
}

InfoclimatError InfoclimatError::periode_invalide(CivilDate start, CivilDate end) {
  InfoclimatError e;
  e.kind = Kind::PeriodeInvalide;
  e.start = start;
  e.end = end;
  return e;
}

// Which fields are read depends on `kind`: Http uses `status` and `body`, PeriodeInvalide the two
// dates, and the others `text`. The switch has no default, so compilers that warn about unhandled
// enumerators can point out a new kind.
std::string InfoclimatError::display() const {
  switch (kind) {
    case Kind::Auth:
      return text;
    case Kind::Http:
      return "Le serveur Infoclimat a refusé la demande (code " + to_decimal(status) + " : " + body +
             "). Réessayez plus tard : le service est peut-être en maintenance.";
    case Kind::Network:
      return "L'API Infoclimat est injoignable (" + text + "). Vérifiez la connexion Internet.";
    case Kind::Json:
      return "Réponse Infoclimat illisible : " + text;
    case Kind::Api:
      return "L'API Infoclimat a renvoyé une erreur : " + text;
    case Kind::StationAbsente:
      return "La station « " + text +
             " » n'est pas dans la réponse. Vérifiez l'identifiant (il ressemble à « STATIC0479 ») et que "
             "la station diffuse bien ses données en open data sur la période demandée.";
    case Kind::CleIntrouvable:
      return "Aucune clé d'API Infoclimat trouvée. " + text;
    case Kind::SshRelay:
      return "Relai SSH Infoclimat : " + text;
    case Kind::PeriodeInvalide:
      return "Période invalide : la date de fin (" + format_civil_date(end) + ") précède la date de début (" +
             format_civil_date(start) + ").";
  }
  return {};
}

// Same choice of fields as `display`, but free texts are quoted, so line breaks and quotation
// marks in a server answer stay visible and on one line.
std::string InfoclimatError::debug() const {
  switch (kind) {
    case Kind::Auth:
      return "Auth(" + json_quoted(text) + ")";
    case Kind::Http:
      return "Http { status: " + to_decimal(status) + ", body: " + json_quoted(body) + " }";
    case Kind::Network:
      return "Network(" + json_quoted(text) + ")";
    case Kind::Json:
      return "Json(" + json_quoted(text) + ")";
    case Kind::Api:
      return "Api(" + json_quoted(text) + ")";
    case Kind::StationAbsente:
      return "StationAbsente(" + json_quoted(text) + ")";
    case Kind::CleIntrouvable:
      return "CleIntrouvable(" + json_quoted(text) + ")";
    case Kind::SshRelay:
      return "SshRelay(" + json_quoted(text) + ")";
    case Kind::PeriodeInvalide:
      return "PeriodeInvalide(" + format_civil_date(start) + ", " + format_civil_date(end) + ")";
  }
  return {};
}

AppError infoclimat_app_error(const InfoclimatError& e) {
  return AppError::component(AppErrorCase::Infoclimat, ComponentError{e.display(), e.debug(), nullptr});
}

bool is_infoclimat_key_refusal(std::string_view text) {
  // Markers must be written in lower case, since only the text is lowered before the search. They
  // match anywhere: "Error: Wrong IP" is found through "wrong ip".
  static constexpr std::array<std::string_view, 7> kMarkers = {
      "wrong ip address", "no account found", "wrong ip", "invalid token",
      "bad token",        "token invalide",   "unauthorized"};
  const std::string lower = utf8::lowercase(text);
  for (const auto marker : kMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

InfoclimatError infoclimat_key_refused_error(std::string_view raw_answer) {
  std::string text(kExplanation);
  text += "À FAIRE : ouvrir ";
  text += kInfoclimatOpenDataPage;
  text += kExplanationEnd;
  const std::string excerpt = excerpt_one_line(raw_answer, 200);
  // A blank answer gives an empty excerpt, and the heading is then left out too.
  if (!excerpt.empty()) text += "\n\nRéponse brute du serveur : « " + excerpt + " »";
  return InfoclimatError::of(InfoclimatError::Kind::Auth, std::move(text));
}

// Works in one pass over code points, then trims and cuts. With `n` = 2, " a\n\tbc " is first
// joined as "a bc", then cut to "a …".
std::string excerpt_one_line(std::string_view text, std::size_t n) {
  std::string joined;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::decode_at(text, pos);
    if (utf8::is_white_space(c.code) || utf8::is_hidden_control(c.code)) {
      // The first test drops leading blanks and the second folds a run of blanks into one space,
      // so at most one trailing space is left to remove after the loop.
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
    } else {
      joined.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  if (!joined.empty() && joined.back() == ' ') joined.pop_back();
  // The limit counts characters, not bytes, so an accented letter is never split; the ellipsis
  // comes on top of `n`.
  if (utf8::char_count(joined) <= n) return joined;
  std::string cut;
  push_first_chars(cut, joined, n);
  return cut + "…";
}

// Masks by parameter name first, then by value, so a key is hidden even where it appears outside a
// query string. For instance "token=abc&x=1" becomes "token=***&x=1" without the key being known.
std::string mask_infoclimat_token(std::string_view text, std::string_view token) {
  static constexpr std::string_view kParam = "token=";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(kParam, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at + kParam.size() - pos));
    out += "***";
    const std::size_t amp = text.find('&', at + kParam.size());
    // Resumes on the "&" itself, so the separator and the parameters after it are kept.
    pos = amp == std::string_view::npos ? text.size() : amp;
  }
  out.append(text.substr(pos));
  if (!token.empty()) {
    replace_all(out, token, "***");
    // The encoded form differs from the bare one when the key holds characters that a URL escapes,
    // and the first replacement would then miss it.
    replace_all(out, percent_encode(token), "***");
  }
  return out;
}

}  // namespace nvs::relay
