/*
 * Condenses per-day temperature rows into monthly figures, pooled calendar-month normals and a
 * period summary for each point. build_croisement_mensuel checks the thresholds, turns the two
 * dates into a window of seconds, loads each point's day rows and passes them to
 * station_from_days, which works on those rows without touching the database. Hot and frost days
 * are averaged over complete months only, whereas means and extremes use all observed days. The
 * remaining functions read the thresholds from JSON and write the result back to it.
 */
#include "analysis/croisement_mensuel.h"
#include "core/json_read.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "analysis/crossing.h"
#include "store/queries.h"
#include "store/records.h"

namespace nvs::analysis {

namespace {

using store::SeriesDay;

// Takes the day before the first of the next month, which leaves leap years to the calendar
// functions. For February 2024, the day before 2024-03-01 is 2024-02-29, so the answer is 29;
// December steps to January of the next year.
std::uint32_t month_length(std::int32_t year, std::uint32_t month) {
  const CivilDate next = month == 12 ? CivilDate{year + 1, 1, 1} : CivilDate{year, month + 1, 1};
  return civil_from_days(days_from_civil(next) - 1).day;
}

// The general mean is weighted by the number of measurements, while the mean minimum and maximum
// give each day the same weight. A day with n = 1 and sum 10 beside a day with n = 3 and sum 0
// gives 10 / 4 = 2.5, not the 5 that averaging the two daily means would give. With no days, all
// figures stay unset.
FiguresJours figures_of(const std::vector<const SeriesDay*>& days) {
  FiguresJours f;
  if (days.empty()) return f;
  std::uint64_t n = 0;
  double sum = 0, sum_min = 0, sum_max = 0;
  const SeriesDay* lowest = days.front();
  const SeriesDay* highest = days.front();
  for (const SeriesDay* d : days) {
    n += static_cast<std::uint64_t>(d->n);
    sum += d->t_sum;
    sum_min += d->t_min;
    sum_max += d->t_max;
    // Strict comparisons keep the first day that reached an extreme, which is the earliest one
    // because station_from_days passes the days in ascending order.
    if (d->t_min < lowest->t_min) lowest = d;
    if (d->t_max > highest->t_max) highest = d;
  }
  if (n > 0) f.moy_c = sum / static_cast<double>(n);
  f.moy_min_c = sum_min / static_cast<double>(days.size());
  f.moy_max_c = sum_max / static_cast<double>(days.size());
  f.ext_min_c = lowest->t_min;
  f.ext_min_date = civil_from_days(lowest->day);
  f.ext_max_c = highest->t_max;
  f.ext_max_date = civil_from_days(highest->day);
  return f;
}

// The member pointer selects which counter to average, so hot and frost days share one
// calculation. Counts of 3 and 6 give 4.5; with no complete month the answer is unset, which is
// distinct from a true average of 0.
std::optional<double> mean_count(const std::vector<const MoisObserve*>& complete, std::uint32_t MoisObserve::*field) {
  if (complete.empty()) return std::nullopt;
  double sum = 0;
  for (const MoisObserve* m : complete) sum += m->*field;
  return sum / static_cast<double>(complete.size());
}

Json date_or_null(const std::optional<CivilDate>& d) { return d ? Json(format_civil_date(*d)) : Json(nullptr); }

// Months, normals and the period all pass through here, so a key changed here changes in all three
// JSON objects.
void write_figures(Json& j, const FiguresJours& f) {
  j["moy_c"] = store::json_number(f.moy_c);
  j["moy_min_c"] = store::json_number(f.moy_min_c);
  j["moy_max_c"] = store::json_number(f.moy_max_c);
  j["ext_min_c"] = store::json_number(f.ext_min_c);
  j["ext_min_date"] = date_or_null(f.ext_min_date);
  j["ext_max_c"] = store::json_number(f.ext_max_c);
  j["ext_max_date"] = date_or_null(f.ext_max_date);
}

Result<double, std::string> number_member(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end()) return err("missing field `" + std::string(key) + "`");
  if (!it->is_number()) return err(invalid_type_text(*it, "f64"));
  return it->get<double>();
}

}  // namespace

std::optional<double> weighted_mean_of_days(const std::vector<SeriesDay>& rows) {
  if (rows.empty()) return std::nullopt;
  std::uint64_t n = 0;
  double sum = 0;
  for (const auto& r : rows) {
    n += static_cast<std::uint64_t>(r.n);
    sum += r.t_sum;
  }
  // Rows that all have n = 0 would otherwise divide 0 by 0.
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

StationMensuelle station_from_days(std::vector<SeriesDay> rows, const Seuils& seuils) {
  // From here on the filtered and sorted vector must not grow or shrink: the day lists built below
  // hold pointers to its elements. It is expected to hold one row per day, since a repeated day
  // would be counted twice.
  std::erase_if(rows, [](const SeriesDay& d) { return d.n == 0; });
  std::stable_sort(rows.begin(), rows.end(), [](const SeriesDay& a, const SeriesDay& b) { return a.day < b.day; });
  StationMensuelle st;
  std::vector<CivilDate> dates;
  dates.reserve(rows.size());
  for (const auto& r : rows) dates.push_back(civil_from_days(r.day));

  // Months: runs of the same year and month.
  std::vector<std::vector<const SeriesDay*>> month_days;
  // month_days runs in step with st.mois: entry k holds the days of month k. Both gain an element
  // together when the year or month changes, which relies on the sort above.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CivilDate& d = dates[i];
    if (st.mois.empty() || st.mois.back().annee != d.year || st.mois.back().mois != d.month) {
      MoisObserve m;
      m.annee = d.year;
      m.mois = d.month;
      m.jours_du_mois = month_length(d.year, d.month);
      st.mois.push_back(m);
      month_days.emplace_back();
    }
    MoisObserve& m = st.mois.back();
    ++m.jours_observes;
    // Both thresholds are inclusive, and one day can count as hot and as frost when its range
    // spans the two.
    if (rows[i].t_max >= seuils.chaud_c) ++m.jours_chauds;
    if (rows[i].t_min <= seuils.gel_c) ++m.jours_gel;
    month_days.back().push_back(&rows[i]);
  }
  for (std::size_t k = 0; k < st.mois.size(); ++k) {
    MoisObserve& m = st.mois[k];
    // With a coverage of 0.9, a 31-day month needs 28 days (27.9 rounded up), a 30-day month 27
    // and a 28-day month 26.
    m.complet = static_cast<double>(m.jours_observes) >= kCouvertureMoisComplet * static_cast<double>(m.jours_du_mois);
    m.figures = figures_of(month_days[k]);
  }

  // All twelve months get an entry; one that was not observed keeps zero counts and unset figures.
  for (std::uint32_t month = 1; month <= 12; ++month) {
    NormaleMensuelle nm;
    nm.mois = month;
    std::vector<const SeriesDay*> days;
    // Days of this calendar month are pooled across the years, including those from incomplete
    // months.
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (dates[i].month == month) days.push_back(&rows[i]);
    std::vector<const MoisObserve*> complete;
    for (const auto& m : st.mois) {
      if (m.mois != month) continue;
      // Each year and month pair occurs once in st.mois, so this counts the years in which the
      // month was observed.
      ++nm.annees;
      if (m.complet) complete.push_back(&m);
    }
    nm.mois_complets = static_cast<std::uint32_t>(complete.size());
    nm.jours_observes = static_cast<std::uint32_t>(days.size());
    nm.figures = figures_of(days);
    nm.jours_chauds_par_mois = mean_count(complete, &MoisObserve::jours_chauds);
    nm.jours_gel_par_mois = mean_count(complete, &MoisObserve::jours_gel);
    st.normales.push_back(nm);
  }

  std::vector<const SeriesDay*> all;
  all.reserve(rows.size());
  for (const auto& r : rows) all.push_back(&r);
  std::vector<const MoisObserve*> complete;
  for (const auto& m : st.mois)
    if (m.complet) complete.push_back(&m);
  st.periode.jours_observes = static_cast<std::uint32_t>(rows.size());
  st.periode.mois_observes = static_cast<std::uint32_t>(st.mois.size());
  st.periode.mois_complets = static_cast<std::uint32_t>(complete.size());
  st.periode.figures = figures_of(all);
  st.periode.jours_chauds_par_mois = mean_count(complete, &MoisObserve::jours_chauds);
  st.periode.jours_gel_par_mois = mean_count(complete, &MoisObserve::jours_gel);
  return st;
}

Result<CroisementMensuel, AppError> build_croisement_mensuel(store::Db& db, const std::vector<std::string>& point_ids,
                                                             CivilDate du, CivilDate au, double chaud_c,
                                                             double gel_c) {
  const auto started = std::chrono::steady_clock::now();
  if (!std::isfinite(chaud_c) || !std::isfinite(gel_c)) return err(AppError::other("Seuils de température invalides."));
  if (au < du) std::swap(du, au);
  CroisementMensuel c;
  c.du = du;
  c.au = au;
  c.seuils = Seuils{chaud_c, gel_c};
  const std::int64_t start = days_from_civil(du) * kSecondsPerDay;
  // The end is the last second of the closing day. For 1970-01-02 alone the window runs from 86400
  // to 172799, so both bounds lie on day edges and point_window_daily_rows needs only the daily
  // aggregates.
  const std::int64_t end = days_from_civil(au) * kSecondsPerDay + kSecondsPerDay - 1;
  // The first point that fails to load ends the whole build; no partial result is returned.
  for (const auto& id : point_ids) {
    auto point = store::load_point(db, id);
    if (!point) return err(store::app_error_of(point.error()));
    auto rows = point_window_daily_rows(db, id, start, end);
    if (!rows) return err(store::app_error_of(rows.error()));
    StationMensuelle st = station_from_days(std::move(*rows), c.seuils);
    st.point_id = point->id;
    st.name = point->name;
    st.altitude_m = point->altitude_m;
    c.stations.push_back(std::move(st));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds and the remainder are converted apart, and the fraction is cut: 1.2345678 s
  // gives 1000 + 234 = 1234.
  c.elapsed_ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                 static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count()) /
                     1'000'000;
  return c;
}

Result<Seuils, std::string> parse_seuils(const Json& value) {
  Seuils s;
  if (value.is_array()) {
    // The array form is positional, hot threshold first, and must have exactly two numbers.
    // Finiteness is tested later, in build_croisement_mensuel.
    if (value.size() != 2) return err("invalid length " + std::to_string(value.size()) + ", expected struct Seuils with 2 elements");
    for (std::size_t i = 0; i < 2; ++i)
      if (!value[i].is_number()) return err(invalid_type_text(value[i], "f64"));
    s.chaud_c = value[0].get<double>();
    s.gel_c = value[1].get<double>();
    return s;
  }
  if (!value.is_object()) return err(invalid_type_text(value, "struct Seuils"));
  NVS_TRY_ASSIGN(s.chaud_c, number_member(value, "chaud_c"));
  NVS_TRY_ASSIGN(s.gel_c, number_member(value, "gel_c"));
  return s;
}

Json serialize_croisement_mensuel(const CroisementMensuel& c) {
  Json j = Json::object();
  j["du"] = format_civil_date(c.du);
  j["au"] = format_civil_date(c.au);
  Json seuils = Json::object();
  seuils["chaud_c"] = store::json_number(c.seuils.chaud_c);
  seuils["gel_c"] = store::json_number(c.seuils.gel_c);
  j["seuils"] = std::move(seuils);
  j["couverture_mois_complet"] = c.couverture_mois_complet;
  Json stations = Json::array();
  for (const auto& st : c.stations) {
    Json s = Json::object();
    s["point_id"] = st.point_id;
    s["name"] = st.name;
    s["altitude_m"] = store::json_number(st.altitude_m);
    Json mois = Json::array();
    for (const auto& m : st.mois) {
      Json o = Json::object();
      o["annee"] = m.annee;
      o["mois"] = m.mois;
      o["jours_observes"] = m.jours_observes;
      o["jours_du_mois"] = m.jours_du_mois;
      o["complet"] = m.complet;
      write_figures(o, m.figures);
      o["jours_chauds"] = m.jours_chauds;
      o["jours_gel"] = m.jours_gel;
      mois.push_back(std::move(o));
    }
    s["mois"] = std::move(mois);
    Json normales = Json::array();
    for (const auto& n : st.normales) {
      Json o = Json::object();
      o["mois"] = n.mois;
      o["annees"] = n.annees;
      o["mois_complets"] = n.mois_complets;
      o["jours_observes"] = n.jours_observes;
      write_figures(o, n.figures);
      o["jours_chauds_par_mois"] = store::json_number(n.jours_chauds_par_mois);
      o["jours_gel_par_mois"] = store::json_number(n.jours_gel_par_mois);
      normales.push_back(std::move(o));
    }
    s["normales"] = std::move(normales);
    Json p = Json::object();
    p["jours_observes"] = st.periode.jours_observes;
    p["mois_observes"] = st.periode.mois_observes;
    p["mois_complets"] = st.periode.mois_complets;
    write_figures(p, st.periode.figures);
    p["jours_chauds_par_mois"] = store::json_number(st.periode.jours_chauds_par_mois);
    p["jours_gel_par_mois"] = store::json_number(st.periode.jours_gel_par_mois);
    s["periode"] = std::move(p);
    stations.push_back(std::move(s));
  }
  j["stations"] = std::move(stations);
  j["elapsed_ms"] = c.elapsed_ms;
  return j;
}

}  // namespace nvs::analysis
