#pragma once
// Monthly crossing: for each point, every observed calendar month of a period with completeness,
// means, extremes and hot-day / frost-day counts, the twelve monthly normals and a period summary.
// Built from the per-day aggregates only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "store/db.h"
#include "core/json.h"
#include "core/result.h"
#include "store/aggregates.h"
#include "core/time_format.h"

namespace nvs::analysis {

inline constexpr double kCouvertureMoisComplet = 0.9;

struct Seuils {
  double chaud_c = 0;
  double gel_c = 0;
};

// Means and extremes over a set of days.
struct FiguresJours {
  std::optional<double> moy_c;
  std::optional<double> moy_min_c;
  std::optional<double> moy_max_c;
  std::optional<double> ext_min_c;
  std::optional<CivilDate> ext_min_date;
  std::optional<double> ext_max_c;
  std::optional<CivilDate> ext_max_date;
};

struct MoisObserve {
  std::int32_t annee = 0;
  std::uint32_t mois = 1;
  std::uint32_t jours_observes = 0;
  std::uint32_t jours_du_mois = 0;
  bool complet = false;
  FiguresJours figures;
  std::uint32_t jours_chauds = 0;
  std::uint32_t jours_gel = 0;
};

struct NormaleMensuelle {
  std::uint32_t mois = 1;
  std::uint32_t annees = 0;
  std::uint32_t mois_complets = 0;
  std::uint32_t jours_observes = 0;
  FiguresJours figures;
  std::optional<double> jours_chauds_par_mois;
  std::optional<double> jours_gel_par_mois;
};

struct BilanPeriode {
  std::uint32_t jours_observes = 0;
  std::uint32_t mois_observes = 0;
  std::uint32_t mois_complets = 0;
  FiguresJours figures;
  std::optional<double> jours_chauds_par_mois;
  std::optional<double> jours_gel_par_mois;
};

struct StationMensuelle {
  std::string point_id;
  std::string name;
  std::optional<double> altitude_m;
  std::vector<MoisObserve> mois;
  std::vector<NormaleMensuelle> normales;  // twelve, January first
  BilanPeriode periode;
};

struct CroisementMensuel {
  CivilDate du;
  CivilDate au;
  Seuils seuils;
  double couverture_mois_complet = kCouvertureMoisComplet;
  std::vector<StationMensuelle> stations;
  std::uint64_t elapsed_ms = 0;
};

// Non-finite thresholds fail with "Seuils de température invalides."; the dates are put in order.
Result<CroisementMensuel, AppError> build_croisement_mensuel(store::Db& db, const std::vector<std::string>& point_ids,
                                                             CivilDate du, CivilDate au, double chaud_c,
                                                             double gel_c);

// The station of one point from its day rows (rows with n = 0 dropped, the rest sorted by day).
StationMensuelle station_from_days(std::vector<store::SeriesDay> rows, const Seuils& seuils);

// Σt_sum ÷ Σn; none for no row or Σn = 0.
std::optional<double> weighted_mean_of_days(const std::vector<store::SeriesDay>& rows);

// The `seuils` argument: {"chaud_c", "gel_c"} or [chaud_c, gel_c]; the reader's complaint on failure.
Result<Seuils, std::string> parse_seuils(const Json& value);

Json serialize_croisement_mensuel(const CroisementMensuel& c);

}  // namespace nvs::analysis
