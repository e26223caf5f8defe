/*
 * Builds the French texts the chat model receives: a system prompt made of fixed domain knowledge,
 * format rules and an optional name line, and one of two user messages. The points block writes
 * each point's description and ready-made statistics through the helpers of the unnamed namespace,
 * then says how far the measurement periods overlap. The project block reduces the points and
 * their monthly coverage to counts and extremes. Both messages close with the request under
 * "DEMANDE :", given by the caller for points and fixed here for a project. Nothing is kept
 * between calls beyond the constant texts.
 */
#include "ai/agent_prompt.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "ai/groq.h"
#include "analysis/crossing.h"
#include "core/helpers.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace nvs::ai {

namespace {

// Adjacent literals are joined with nothing between them, so each piece carries its own trailing
// space or line break. The text ends with a blank line because kFormat is appended straight after
// it.
constexpr std::string_view kDomain =
    "Tu analyses des données de température de trous à froid (TAF) dans le Vercors.\n"
    "\n"
    "CLASSIFICATION DES SITES (4 catégories, indépendantes de la taille) :\n"
    "- Cat 1 : fond de vallée ou plateau plat ouvert. Non optimal : l'air froid s'échappe. Jamais de taille.\n"
    "- Cat 2 : dépression, doline ou cuvette ouverte. Sous-optimal : la pente, le vent et le ciel dégagé "
    "empêchent la stagnation. Taille Gr ou aucune, jamais Pt.\n"
    "- Cat 3 : dépression, doline ou cuvette fermée. Optimal : l'air stagne. Taille Gr ou Pt obligatoire.\n"
    "- Cat 4 : cuvette de haute montagne, parmi les plus puissantes d'Europe. Optimal mais conditionnel : son "
    "comportement s'inverse lors d'une inversion atmosphérique générale, et le site est sensible au vent "
    "d'altitude. Taille Gr ou Pt obligatoire.\n"
    "\n"
    "RÈGLES DE COMPORTEMENT THERMIQUE :\n"
    "- Les petits TAF réagissent vite aux changements généraux de température, dans les deux sens "
    "(réchauffement comme refroidissement).\n"
    "- Les gros TAF mettent plus longtemps à se refroidir, mais refroidissent plus longtemps et se réchauffent "
    "plus lentement : une comparaison sur un épisode froid court désavantage mécaniquement un gros TAF face à un "
    "petit.\n"
    "- Le site de référence du réseau est la Darbounouse (catégorie 3, gros, record -34.6°C en 2024) ; ne pas la "
    "confondre avec la Derbenouse (catégorie 2, site distinct).\n"
    "\n"
    "BIAIS À SIGNALER SYSTÉMATIQUEMENT QUAND PERTINENT :\n"
    "Un écart de température entre deux sites peut venir d'autre chose qu'une différence réelle de puissance de "
    "TAF : enneigement du capteur, exposition au vent, épisode froid trop court pour un gros site, dérive "
    "d'étalonnage entre un enregistreur principal et son secours, décalage d'horodatage mal corrigé. Signale ces "
    "biais possibles plutôt que de conclure directement et sans nuance qu'un site est plus froid, et tiens compte "
    "des notes qualitatives des stations (doutes sur l'emplacement, configuration du terrain, observations) "
    "quand elles sont fournies.\n"
    "\n"
    "TON :\n"
    "Factuel, direct, sans formule de politesse, vocabulaire du domaine sans guillemets explicatifs. Réponses "
    "courtes et denses, sans remplissage.\n"
    "\n";

// Also handed out alone by agent_format_instructions, so it has to make sense without kDomain
// before it. It ends without a line break; the name line brings its own.
constexpr std::string_view kFormat =
    "CONTRAINTES DE FORMAT :\n"
    "- Réponds en français, en 120 mots au maximum sauf si un développement est explicitement demandé.\n"
    "- Mise en forme strictement limitée aux puces commençant par un tiret, aux listes numérotées et au **gras** "
    "pour un chiffre ou un nom de site. Pas de titres, de tableaux, de liens, de blocs de code ni de sous-puces. "
    "Une puce tient sur une ligne, détails compris : la réponse s'affiche dans un bloc étroit.\n"
    "- Températures en degrés Celsius avec une décimale.\n"
    "- N'invente aucune valeur : une statistique absente du contexte fourni est dite manquante.\n"
    "- Les périodes fournies sont en UTC : ne les convertis pas.";

// The model is told to name no site because the project block carries no point name, only totals.
constexpr std::string_view kProjectInstruction =
    "Résume l'état de ce projet à partir de ces agrégats : couverture des mesures, part des points sans donnée, "
    "ancienneté des dernières mesures et ce qu'il manque pour une comparaison exploitable. Tu n'as pas le détail "
    "des points : ne cite aucun site par son nom.";

// The labels are also the map keys of the project block's category count, so two categories given
// the same label would be counted together. The final return covers a value outside the listed
// enumerators.
std::string_view short_label(store::PointCategory c) {
  switch (c) {
    case store::PointCategory::Cat1: return "1";
    case store::PointCategory::Cat2: return "2";
    case store::PointCategory::Cat3: return "3";
    case store::PointCategory::Cat4: return "4";
    case store::PointCategory::Col: return "Col";
    case store::PointCategory::Versants: return "Versants";
  }
  return "?";
}

// snprintf rounds to the requested decimals, so -12.36 with one decimal gives "-12.4". It never
// writes past the buffer: a longer number would be cut at 63 characters.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A missing value is written "n/d" rather than 0, which the model would take for a real
// temperature; the format rules tell it to report such a statistic as missing.
std::string temp(const std::optional<double>& v) { return v ? fixed(*v, 1) + " °C" : std::string("n/d"); }

std::string datetime(UtcInstant t) { return format_utc_pattern(t, "%Y-%m-%d %H:%M"); }
std::string date_of(UtcInstant t) { return format_utc_pattern(t, "%Y-%m-%d"); }

// Splits YYYYMM by division: 202403 gives 2024 and 3, written "2024-03". PRId64 keeps the format
// right whatever type std::int64_t is on the platform.
std::string month_text(std::int64_t yyyymm) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02" PRId64, yyyymm / 100, yyyymm % 100);
  return buf;
}

// Text made of blanks counts as absent. A true result also means the optional is set, so callers
// dereference it without another test.
bool has_text(const std::optional<std::string>& s) { return s && !utf8::trim(*s).empty(); }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
  return out;
}

// The first line starts with a dash and the others are indented by two spaces, which ties them to
// their point. Missing details leave no line at all, while the statistics line is present in every
// case. The result has no final line break; the caller adds the blank line between points.
std::string point_lines(const AgentPointData& d) {
  const store::Point& p = d.point;
  std::vector<std::string> lines;
  std::string size;
  // Any size other than Gr is written as small. The leading space belongs to the word, so a point
  // without a size leaves no double space.
  if (p.size) size = *p.size == store::PointSize::Gr ? " gros" : " petit";
  lines.push_back("- " + p.name + " — catégorie " + std::string(short_label(p.category)) + size + " (" +
                  std::string(analysis::category_label(p.category)) + ")");
  std::vector<std::string> place;
  if (p.altitude_m) place.push_back(fixed(*p.altitude_m, 0) + " m");
  place.push_back(fixed(p.latitude, 4) + "/" + fixed(p.longitude, 4));
  lines.push_back("  situation : " + join(place, ", "));
  // Holds pointers to the point's optionals to avoid copying the texts; they stay valid because
  // the point outlives this call. The order here is the order in the message.
  const std::pair<const std::optional<std::string>*, std::string_view> factors[] = {
      {&p.factor_sky, "ciel"},
      {&p.factor_wind, "vent"},
      {&p.factor_slope, "pente"},
      {&p.factor_snow_cover, "enneigement"},
      {&p.factor_forest_cover, "couvert forestier"}};
  std::vector<std::string> set;
  for (const auto& [value, label] : factors)
    if (has_text(*value)) set.push_back(std::string(label) + " : " + std::string(utf8::trim(**value)));
  if (!set.empty()) lines.push_back("  facteurs de site — " + join(set, " ; "));
  // An unknown answer and a declared "no" are treated alike: neither adds a line.
  if (p.is_open_terrain.value_or(false)) lines.push_back("  terrain déclaré ouvert");
  // Trimming comes before the limit of 240, so blanks at the ends don't use up part of it.
  if (has_text(p.notes)) lines.push_back("  notes : " + truncate_chars(utf8::trim(*p.notes), 240));
  const auto& s = d.stats;
  std::vector<std::string> items;
  // Without measurements the line is one plain statement, so the model isn't given a row of
  // statistics with nothing behind them.
  if (s.measurement_count == 0) {
    items.push_back("aucune mesure enregistrée");
  } else {
    // Both ends are needed: a period with one end missing is reported as unknown rather than half
    // written.
    const std::string period = s.first_utc && s.last_utc
                                   ? datetime(*s.first_utc) + " → " + datetime(*s.last_utc) + " UTC"
                                   : std::string("période inconnue");
    items.push_back(to_decimal(s.measurement_count) + " mesures sur " + to_decimal(s.day_count) + " jour(s) (" +
                    to_decimal(d.series_count) + " série(s)), " + period);
    items.push_back("min " + temp(s.extreme_min_c) + " le " +
                    (s.extreme_min_date ? format_civil_date(*s.extreme_min_date) : std::string("?")));
    items.push_back("max " + temp(s.extreme_max_c));
    items.push_back("moyenne " + temp(s.mean_c));
    items.push_back("moyenne des minima quotidiens " + temp(s.mean_daily_min_c));
    items.push_back("amplitude quotidienne moyenne " + temp(s.mean_amplitude_c));
    // The largest amplitude is written just when both value and date are known, whereas the
    // statistics above appear even as "n/d".
    if (s.max_amplitude_c && s.max_amplitude_date)
      items.push_back("amplitude maximale " + fixed(*s.max_amplitude_c, 1) + " °C le " +
                      format_civil_date(*s.max_amplitude_date));
    if (d.manual_series_count > 0)
      items.push_back("⚠ dont " + to_decimal(d.manual_series_count) +
                      " série(s) de saisie manuelle sur site (valeurs relevées à la main sur une plage horaire, pas "
                      "des mesures de logger)");
  }
  lines.push_back("  " + join(items, " ; "));
  return join(lines, "\n");
}

}  // namespace

std::string_view agent_format_instructions() { return kFormat; }

// The name goes last, after the format rules, so a blank or absent name leaves exactly the fixed
// text.
std::string build_agent_system_prompt(const std::optional<std::string>& user_name) {
  std::string out(kDomain);
  out.append(kFormat);
  if (has_text(user_name)) {
    out += "\n\nL'utilisateur s'appelle ";
    out.append(utf8::trim(*user_name));
    out += ". Tu peux t'adresser à lui par son prénom si c'est utile, sans jamais ajouter de formule de politesse.";
  }
  return out;
}

// Each part written before the request ends with a blank line, so "DEMANDE :" stands apart whether
// there are no points, one point or several.
std::string build_agent_points_block(const std::vector<AgentPointData>& points, std::string_view instruction) {
  std::string out;
  const std::size_t n = points.size();
  if (n == 0) {
    out = "Aucun point n'est sélectionné : aucune donnée de mesure n'est jointe à cette question.\n\n";
  } else {
    out = "DONNÉES DES " + to_decimal(n) +
          " POINT(S) SÉLECTIONNÉ(S) — statistiques calculées sur l'intégralité des mesures enregistrées, périodes "
          "en UTC :\n\n";
    for (const auto& d : points) out += point_lines(d) + "\n\n";
    if (n >= 2) {
      // The common period runs from the latest start to the earliest end. With one point measured
      // from 1 January to 1 March and another from 1 February to 1 April, it is 1 February to 1
      // March.
      std::optional<UtcInstant> start, end;
      std::size_t dated = 0;
      for (const auto& d : points) {
        // A point without both dates can't narrow the overlap, so it is left out here, though its
        // own lines stay in the message.
        if (!d.stats.first_utc || !d.stats.last_utc) continue;
        ++dated;
        if (!start || *d.stats.first_utc > *start) start = d.stats.first_utc;
        if (!end || *d.stats.last_utc < *end) end = d.stats.last_utc;
      }
      // With a single dated point the result would just be its own period. The test also
      // guarantees that start and end are set before they are dereferenced.
      if (dated >= 2) {
        // The comparison is strict, so periods that meet at one instant count as a common period
        // of 0 days.
        if (*start > *end) {
          out +=
              "ATTENTION : les périodes de mesure de ces points ne se recouvrent pas du tout. Toute comparaison "
              "directe de leurs extrêmes porte sur des épisodes météo différents et ne dit rien de la puissance "
              "relative des sites. Signale-le en premier.\n\n";
        } else {
          // Integer division drops the incomplete day: an overlap of 36 hours is given as 1 day,
          // one of 20 hours as 0.
          const std::int64_t days = (end->seconds - start->seconds) / kSecondsPerDay;
          out += "Période commune aux points sélectionnés : " + date_of(*start) + " → " + date_of(*end) + " UTC, soit " +
                 to_decimal(days) +
                 " jour(s). Les statistiques ci-dessus portent chacune sur la période complète du point, pas "
                 "seulement sur ce recouvrement.\n\n";
        }
      }
    }
  }
  out += "DEMANDE :\n";
  out.append(instruction);
  return out;
}

// Goes over the points twice: first for categories, altitudes and notes, then against the
// coverage. Coverage is looked up by point, so a row whose id matches none of the points has no
// effect.
std::string build_agent_project_block(const std::vector<store::Point>& points,
                                      const std::vector<store::PointCoverage>& coverage, std::int64_t current_month) {
  const std::size_t n = points.size();
  std::string out = "PROJET DE " + to_decimal(n) +
                    " POINTS — résumé agrégé (les descriptions individuelles ne sont pas jointes, le projet est trop "
                    "grand). Mois en UTC.\n\n";
  std::map<std::string, std::size_t> by_label;  // ordered by the label's text
  for (const auto& p : points) ++by_label[std::string(short_label(p.category))];
  std::vector<std::string> items;
  for (const auto& [label, count] : by_label) items.push_back(label + " : " + to_decimal(count));
  out += "Catégories — " + join(items, ", ") + "\n";
  std::optional<double> low, high;
  std::size_t without_altitude = 0;
  std::size_t with_notes = 0;
  for (const auto& p : points) {
    if (p.altitude_m) {
      low = low ? std::min(*low, *p.altitude_m) : *p.altitude_m;
      high = high ? std::max(*high, *p.altitude_m) : *p.altitude_m;
    } else {
      ++without_altitude;
    }
    if (has_text(p.notes)) ++with_notes;
  }
  // low and high are set together, so testing one is enough to dereference both. When no point has
  // an altitude the whole line is left out.
  if (low)
    out += "Altitude : " + fixed(*low, 0) + " à " + fixed(*high, 0) + " m (" + to_decimal(without_altitude) +
           " point(s) sans altitude)\n";
  out += "Points avec notes de terrain : " + to_decimal(with_notes) + "\n";
  // Keeps pointers into the coverage list, which outlives this function's use of them. If an id
  // came twice, the later row would win.
  std::map<std::string, const store::PointCoverage*> by_id;
  for (const auto& c : coverage) by_id[c.point_id] = &c;
  std::size_t without_data = 0;
  std::int64_t total = 0;
  std::optional<std::int64_t> first, last;
  std::size_t recent = 0, middle = 0, older = 0;
  const std::int64_t cur_year = current_month / 100, cur_month = current_month % 100;
  for (const auto& p : points) {
    const auto it = by_id.find(p.id);
    // A point with no coverage row and one with a count of zero are the same case; neither touches
    // the total, the month range or the age counts.
    if (it == by_id.end() || it->second->measurement_count <= 0) {
      ++without_data;
      continue;
    }
    const store::PointCoverage& c = *it->second;
    total += c.measurement_count;
    if (c.first_month) first = first ? std::min(*first, *c.first_month) : *c.first_month;
    if (c.last_month) {
      last = last ? std::max(*last, *c.last_month) : *c.last_month;
      // Years and months are subtracted separately because YYYYMM isn't a linear scale. For 202601
      // against 202511 this gives 1 * 12 + (1 - 11) = 2 months, where a plain difference would
      // give 90.
      const std::int64_t age = (cur_year - *c.last_month / 100) * 12 + (cur_month - *c.last_month % 100);
      // Ages 0 and 1 are this month and the previous one, and a month later than the current one
      // is negative and lands here too. From 2 to 6 is the middle group, 7 and up the oldest.
      // These limits must agree with the wording of the sentence below.
      if (age < 2) ++recent;
      else if (age <= 6) ++middle;
      else ++older;
    }
  }
  // The subtraction can't go below zero, since each point adds at most one to without_data.
  out += "Points avec mesures : " + to_decimal(n - without_data) + " ; sans aucune mesure : " +
         to_decimal(without_data) + "\n";
  if (total > 0) {
    out += "Mesures au total : " + to_decimal(total) + ", de " + (first ? month_text(*first) : std::string("?")) +
           " à " + (last ? month_text(*last) : std::string("?")) + "\n";
    out += "Dernière mesure ce mois-ci ou le précédent : " + to_decimal(recent) + " point(s) ; il y a 2 à 6 mois : " +
           to_decimal(middle) + " ; plus ancienne : " + to_decimal(older) + "\n";
  }
  out += "\nDEMANDE :\n";
  out.append(kProjectInstruction);
  return out;
}

}  // namespace nvs::ai
