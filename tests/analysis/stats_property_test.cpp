// Over random batches: the aggregates written in one pass for a new import equal those the row
// triggers produce, and statistics from those aggregates equal statistics from the stored rows.

#include <gtest/gtest.h>

#include <random>

#include "analysis/stats.h"
#include "import/import_fixture.h"
#include "import/persist.h"
#include "store/aggregates.h"
#include "store/series_writes.h"

namespace nvs::analysis {
namespace {

using import::ParsedImport;
using import::ParsedMeasurement;

// Builds 1 to 600 rows in no particular time order. The caller owns the generator, so successive
// batches differ while a fixed seed repeats the run.
ParsedImport random_batch(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> count(1, 600);
  std::uniform_int_distribution<std::int64_t> span(-2 * 86400, 6 * 86400);
  std::uniform_int_distribution<int> centi(-3000, 4000);
  std::uniform_int_distribution<int> coin(0, 9);
  // About one batch in ten is based three days before 1970. With offsets from -2 to +6 days its
  // rows can lie on both sides of the epoch, which exercises negative timestamps and the change
  // from December to January.
  const std::int64_t base = coin(rng) == 0 ? -86400 * 3 : 1'705'300'200;
  ParsedImport p;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    ParsedMeasurement m;
    if (i > 0 && coin(rng) == 0) {
      m.raw_timestamp = p.rows[static_cast<std::size_t>(i - 1)].raw_timestamp;  // repeated instant
    } else {
      // Some instants carry a quarter of a second, so the handling of fractions is compared as
      // well.
      m.raw_timestamp = NaiveDateTime{base + span(rng), coin(rng) == 1 ? 250'000'000u : 0u};
    }
    // Temperatures are hundredths of a degree, some raised by 1e-9. A path that rounded its values
    // would lose that difference and fail the exact comparisons.
    m.temperature_celsius = centi(rng) / 100.0 + (coin(rng) == 2 ? 1e-9 : 0);
    if (coin(rng) < 5) m.humidity_percent = 50 + coin(rng);
    m.source_line = static_cast<std::uint64_t>(i + 1);
    p.rows.push_back(m);
  }
  return p;
}

class StatsProperty : public import::testing::ImportDb {
 protected:
  // Goes through the refreshing read, so days marked stale are brought up to date before they are
  // compared.
  std::vector<store::SeriesDay> days_of(const std::string& id) {
    auto days = store::refresh_and_read_series_days(*db_, store::kSeriesDaysQuery, id);
    EXPECT_TRUE(days.ok());
    return days.ok() ? *days : std::vector<store::SeriesDay>{};
  }
  // The query has no ORDER BY, so the statistics computed from these samples must not depend on
  // row order. Timestamps come back as whole seconds.
  std::vector<TemperatureSample> stored_samples(const std::string& id) {
    auto g = db_->lock();
    auto stmt =
        g->prepare("SELECT temperature_celsius, timestamp_utc FROM measurements WHERE series_id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind(1, id).ok());
    std::vector<TemperatureSample> out;
    while (*stmt->step()) out.push_back({*stmt->get_real(0), UtcInstant{*stmt->get_int(1), 0}});
    return out;
  }
};

// Compares exactly, apart from the overall and daily means, which get a tolerance of 1e-9 because
// the two algorithms may add the same temperatures in a different order.
void expect_same_stats(const SeriesStats& a, const SeriesStats& b) {
  EXPECT_EQ(a.measurement_count, b.measurement_count);
  EXPECT_EQ(a.day_count, b.day_count);
  EXPECT_EQ(a.first_utc, b.first_utc);
  EXPECT_EQ(a.last_utc, b.last_utc);
  EXPECT_EQ(a.extreme_min_c, b.extreme_min_c);
  EXPECT_EQ(a.extreme_max_c, b.extreme_max_c);
  EXPECT_EQ(a.extreme_min_date, b.extreme_min_date);
  EXPECT_EQ(a.max_amplitude_c, b.max_amplitude_c);
  EXPECT_EQ(a.max_amplitude_date, b.max_amplitude_date);
  EXPECT_EQ(a.mean_daily_min_c, b.mean_daily_min_c);
  EXPECT_EQ(a.mean_daily_max_c, b.mean_daily_max_c);
  EXPECT_EQ(a.mean_amplitude_c, b.mean_amplitude_c);
  // Guards the dereference on the next line: a missing mean ends this helper, though not the
  // calling test.
  ASSERT_TRUE(a.mean_c && b.mean_c);
  EXPECT_NEAR(*a.mean_c, *b.mean_c, 1e-9);
  ASSERT_EQ(a.daily.size(), b.daily.size());
  for (std::size_t i = 0; i < a.daily.size(); ++i) {
    EXPECT_EQ(a.daily[i].date, b.daily[i].date);
    EXPECT_EQ(a.daily[i].min_c, b.daily[i].min_c);
    EXPECT_EQ(a.daily[i].max_c, b.daily[i].max_c);
    EXPECT_EQ(a.daily[i].amplitude_c, b.daily[i].amplitude_c);
    EXPECT_EQ(a.daily[i].measurement_count, b.daily[i].measurement_count);
    EXPECT_NEAR(a.daily[i].mean_c, b.daily[i].mean_c, 1e-9);
  }
}

TEST_F(StatsProperty, OnePassAggregatesEqualTriggersAndAlgorithmsAgree) {
  // The fixed seed makes a failing round, named by the trace below, reproducible.
  std::mt19937_64 rng(20240115);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ParsedImport batch = random_batch(rng);
    // The rows are copied first because the batch is moved into the import, and the twin series
    // needs the same input.
    const std::vector<ParsedMeasurement> batch_rows = batch.rows;
    import::ImportCommon common = import::testing::common_for("pt");
    common.force_duplicate = true;
    // Every third round shifts the clock back one hour, which can move a row from just after
    // midnight into the previous day.
    common.clock_offset_seconds = round % 3 == 0 ? -3600 : 0;
    auto outcome = import::persist_import(*db_, common, store::SourceType::ElitechImport, std::move(batch),
                                          std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    const std::string fast = outcome->report()->series_id;

    // The same rows written through the row triggers.
    store::LoggerSeries twin;
    twin.id = "twin-" + std::to_string(round);
    twin.point_id = "pt";
    std::vector<store::Measurement> ms;
    for (const auto& r : batch_rows) {
      store::Measurement m;
      // The offset has to be applied by hand here, since the twin does not pass through the
      // import. The raw timestamp keeps the logger's own time.
      m.timestamp_utc = *store::apply_clock_offset(r.raw_timestamp, common.clock_offset_seconds);
      m.raw_timestamp = UtcInstant{r.raw_timestamp.seconds, r.raw_timestamp.nanos};
      m.temperature_celsius = r.temperature_celsius;
      m.humidity_percent = r.humidity_percent;
      ms.push_back(m);
    }
    ASSERT_TRUE(
        store::insert_series_with_measurements(*db_, twin, ms, {store::AggregateUpkeep::Triggers, {}}).ok());

    auto months = [&](const std::string& id) {
      // The version is compared too, so both ways of writing must leave the same version number
      // for a month, not only the same count.
      return rows("SELECT month, n, version FROM series_months WHERE series_id = '" + id +
                  "' ORDER BY month");
    };
    EXPECT_EQ(months(fast), months(twin.id));
    const auto fast_days = days_of(fast);
    const auto twin_days = days_of(twin.id);
    // Stops the test on different lengths, since the loop indexes both lists with one counter.
    ASSERT_EQ(fast_days.size(), twin_days.size());
    for (std::size_t i = 0; i < fast_days.size(); ++i) {
      EXPECT_EQ(fast_days[i].day, twin_days[i].day);
      EXPECT_EQ(fast_days[i].n, twin_days[i].n);
      // No tolerance is given, although a floating-point sum depends on the order of addition:
      // both paths have to reach the identical value.
      EXPECT_EQ(fast_days[i].t_sum, twin_days[i].t_sum);  // bit for bit
      EXPECT_EQ(fast_days[i].t_min, twin_days[i].t_min);
      EXPECT_EQ(fast_days[i].t_max, twin_days[i].t_max);
      EXPECT_EQ(fast_days[i].first_ts, twin_days[i].first_ts);
      EXPECT_EQ(fast_days[i].last_ts, twin_days[i].last_ts);
    }
    // This runs after both reads, which go through the refresh, and covers the series of earlier
    // rounds as well. A day still marked stale would mean that a read left it behind.
    EXPECT_EQ(rows("SELECT count(*) FROM series_days WHERE stale = 1"), std::vector<std::string>{"0"});

    // Algorithm A over the stored rows equals algorithm B over their aggregates.
    expect_same_stats(compute_series_stats_of_samples(stored_samples(twin.id)),
                      series_stats_from_days(twin_days));
    // Without repeated instants the report's statistics are those of the stored rows.
    if (outcome->report()->duplicate_count == 0)
      expect_same_stats(outcome->report()->stats, series_stats_from_days(fast_days));
  }
}

}  // namespace
}  // namespace nvs::analysis
