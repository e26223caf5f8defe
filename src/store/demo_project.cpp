/*
 * Builds an example project of three points, each with a generated temperature and humidity
 * series. create_demo_project derives the start hour from the given time and stores everything
 * through write_whole, while demo_measurements computes the rows from the point's table entry, its
 * index and that start alone. The rows depend on no clock or shared random state, so equal
 * arguments give equal rows. The summary is read back only after the commit.
 */
#include "store/demo_project.h"

#include <cmath>
#include <numbers>

#include "core/helpers.h"
#include "store/model.h"
#include "store/queries.h"
#include "store/series_writes.h"
#include "store/settings.h"

namespace nvs::store {
namespace {

struct ExamplePoint {
  const char* name;
  const char* category;
  std::optional<const char*> size;
  double latitude, longitude, altitude;
  double level, amplitude, cooling;
};

const ExamplePoint kPoints[3] = {
    {"Exemple — Fond de combe", "Cat3", "Gr", 44.9812, 5.4213, 1150, -1.5, 7.0, 5.0},
    {"Exemple — Versant sud", "Cat1", std::nullopt, 44.9905, 5.4302, 1240, 1.0, 5.5, 0.5},
    {"Exemple — Crête", "Cat2", "Gr", 44.9971, 5.412, 1480, -2.0, 3.5, 0.0},
};

class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  double next() {
    // Unsigned arithmetic wraps modulo 2^64, which this recurrence relies on; a signed state would
    // overflow.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 53 bits, as many as a double holds exactly, so the result is at least 0 and
    // below 1.
    return static_cast<double>(state_ >> 11) * 0x1p-53;
  }

 private:
  std::uint64_t state_;
};

}  // namespace

std::vector<Measurement> demo_measurements(int k, std::int64_t start) {
  const ExamplePoint& p = kPoints[k];
  Lcg rng(24301 + static_cast<std::uint64_t>(k));
  std::vector<Measurement> rows;
  rows.reserve(kDemoRowsPerSeries);
  constexpr double kTwoPi = 2 * std::numbers::pi;
  for (int j = 0; j < kDemoRowsPerSeries; ++j) {
    // Both draws happen in every row and in this order; skipping or swapping one would change the
    // series.
    const double u1 = rng.next();
    const double u2 = rng.next();
    const std::int64_t t = start + 1800 * static_cast<std::int64_t>(j);
    const double d = 1800.0 * j / 86400.0;
    const double a = kTwoPi * d;
    const std::int64_t second_of_day = t - day_number(t) * kSecondsPerDay;
    const double h = static_cast<double>(second_of_day / 3600);
    const double m = static_cast<double>(second_of_day % 3600 / 60);
    // Daily wave: 1 at 14:00 and -1 at 02:00, where (2 - 14) / 24 is half a turn.
    const double c = std::cos(kTwoPi * (h + m / 60 - 14) / 24);
    const double w = 0.5 * std::cos(a / 5.3) + 0.5;
    // Only the cold half of the day feeds the cooling term: for the first point at 02:00 with w =
    // 1, the wave gives -7 degrees and the cooling another -5.
    const double n = c < 0 ? c : 0;
    const double temperature = (p.level + 2) + 4 * std::sin(a / 9) + 2 * std::sin(a / 3.7) + p.amplitude * c +
                               p.cooling * w * n + 0.4 * (2 * u1 - 1);
    // Humidity runs against the daily wave; the first point at 02:00 reaches at least 82 + 21 - 3
    // = 100, so the clamp holds it there.
    const double humidity =
        std::clamp(82 - 3 * p.amplitude * c + 6 * (1 - w) + 3 * (2 * u2 - 1), 25.0, 100.0);
    Measurement row;
    row.timestamp_utc = UtcInstant{t, 0};
    row.raw_timestamp = UtcInstant{t, 0};
    row.temperature_celsius = std::round(10 * temperature) / 10;
    row.humidity_percent = std::round(humidity);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<ProjectSummary, StoreError> create_demo_project(Db& db, UtcInstant now) {
  // Rounds down to the hour, then goes back 42 days: at 10:47:12 it drops 2832 seconds. The last
  // of the 2016 rows falls 30 minutes before that hour, so none lies after now.
  const std::int64_t start =
      now.seconds - (now.seconds - day_number(now.seconds) * kSecondsPerDay) % 3600 - 42 * kSecondsPerDay;
  // The project, its flag, its points and their series land together or not at all.
  auto created = write_whole(db, [&](Conn& conn) -> Result<ProjectSummary, StoreError> {
    ProjectSummary project;
    NVS_TRY_ASSIGN(project, create_project_record(conn, "Exemple — projet de démonstration"));
    NVS_TRY(set_app_setting(conn, demo_project_key(project.id), "1"));
    for (int k = 0; k < 3; ++k) {
      const ExamplePoint& p = kPoints[k];
      NewPoint input;
      input.project_id = project.id;
      input.name = p.name;
      input.latitude = p.latitude;
      input.longitude = p.longitude;
      input.altitude_m = p.altitude;
      input.category = p.category;
      if (p.size) input.size = std::string(*p.size);
      input.notes = "Point d'exemple : données synthétiques.";
      Point point;
      NVS_TRY_ASSIGN(point, new_point_from_input(std::move(input)));
      NVS_TRY(insert_point(conn, point));

      LoggerSeries series;
      series.id = new_uuid_v4();
      // write_whole runs with foreign keys off, so SQLite would not reject a wrong point id here.
      series.point_id = point.id;
      series.source_type = SourceType::Manual;
      series.role = SeriesRole::Primary;
      series.imported_at = now;
      series.raw_file_reference = "exemple-synthetique";
      series.clock_offset_seconds = 0;
      series.raw_timestamp_was_utc = true;
      series.label = "Données d'exemple (synthétiques)";
      series.sample_interval_seconds = 1800;
      series.date_order = DateOrder::DayFirst;
      series.date_format_uncertain = false;
      const std::vector<Measurement> rows = demo_measurements(k, start);
      NVS_TRY(insert_series_rows(conn, series, rows.size(),
                                 [&](std::size_t i, Measurement& out) { out = rows[i]; }));
    }
    return project;
  });
  if (!created) return err(std::move(created.error()));
  // Takes the Db, so it runs once write_whole has released the lock; an error here leaves the
  // project stored.
  return load_project_summary(db, created->id);
}

}  // namespace nvs::store
