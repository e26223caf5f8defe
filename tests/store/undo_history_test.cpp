// The compact snapshot rows and the trimming of the undo list.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/undo.h"

namespace nvs::store {
namespace {

// Rows go through push_back and come out of to_vector, and each column is compared with its source
// row. Columns a row leaves unset are compared too, so a value leaking in from a neighbouring row
// would show up.
TEST(MeasurementPack, EveryColumnComesBack) {
  std::vector<Measurement> rows(4);
  rows[0].id = 7;
  rows[0].timestamp_utc = UtcInstant{-62135596800, 0};
  rows[0].raw_timestamp = UtcInstant{253402300799, 0};
  // Negative zero compares equal to 0.0, so only the signbit check below can tell whether the sign
  // survived.
  rows[0].temperature_celsius = -0.0;
  rows[1].id = 3;  // identifiers and instants going backwards
  rows[1].timestamp_utc = UtcInstant{-5, 0};
  rows[1].raw_timestamp = UtcInstant{-5, 0};
  rows[1].temperature_celsius = 21.5;
  rows[1].humidity_percent = 55;
  rows[1].solar_radiation = 1e-7;
  // The identifier leaps from 3 to the largest 64-bit value, then falls to 1 in the next row, so
  // both extreme jumps are covered.
  rows[2].id = std::numeric_limits<std::int64_t>::max();
  rows[2].timestamp_utc = UtcInstant{1'700'000'000, 0};
  rows[2].raw_timestamp = UtcInstant{1'699'996'400, 0};
  rows[2].temperature_celsius = std::numeric_limits<double>::quiet_NaN();
  rows[2].rssi_dbm = -90;
  rows[2].battery = 3.3;
  rows[2].pressure_hpa = 1013.25;
  rows[2].wind_avg_kmh = 0;
  rows[2].wind_gust_kmh = 80;
  rows[2].wind_direction_degrees = 359.9;
  rows[2].rain_mm = 0.2;
  rows[3].id = 1;
  rows[3].timestamp_utc = UtcInstant{1'700'000'600, 0};
  rows[3].raw_timestamp = UtcInstant{1'699'997'000, 0};
  rows[3].temperature_celsius = -89.9;
  MeasurementPack pack;
  for (const auto& m : rows) pack.push_back(m);
  ASSERT_EQ(pack.size(), 4u);
  // The source rows never set a series; the name given here must appear on every returned row.
  const auto back = pack.to_vector(SharedText("s"));
  // An ASSERT, because the loop indexes back by the positions of rows.
  ASSERT_EQ(back.size(), 4u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].series_id.str(), "s");
    EXPECT_EQ(back[i].id, rows[i].id);
    EXPECT_EQ(back[i].timestamp_utc, rows[i].timestamp_utc);
    EXPECT_EQ(back[i].raw_timestamp, rows[i].raw_timestamp);
    EXPECT_EQ(std::signbit(back[i].temperature_celsius), std::signbit(rows[i].temperature_celsius));
    // NaN is unequal even to itself, so EXPECT_EQ would fail on a faithful copy.
    if (!std::isnan(rows[i].temperature_celsius)) {
      EXPECT_EQ(back[i].temperature_celsius, rows[i].temperature_celsius);
    }
    EXPECT_EQ(back[i].humidity_percent, rows[i].humidity_percent);
    EXPECT_EQ(back[i].rssi_dbm, rows[i].rssi_dbm);
    EXPECT_EQ(back[i].battery, rows[i].battery);
    EXPECT_EQ(back[i].pressure_hpa, rows[i].pressure_hpa);
    EXPECT_EQ(back[i].wind_avg_kmh, rows[i].wind_avg_kmh);
    EXPECT_EQ(back[i].wind_gust_kmh, rows[i].wind_gust_kmh);
    EXPECT_EQ(back[i].wind_direction_degrees, rows[i].wind_direction_degrees);
    EXPECT_EQ(back[i].rain_mm, rows[i].rain_mm);
    EXPECT_EQ(back[i].solar_radiation, rows[i].solar_radiation);
  }
}

// The n rows differ only in their timestamp, seconds 0 to n-1. The weights expected below count
// one per row.
MeasurementsDeleted rows_entry(std::size_t n) {
  MeasurementsDeleted e{"s", {}};
  Measurement m;
  for (std::size_t i = 0; i < n; ++i) {
    m.timestamp_utc.seconds = static_cast<std::int64_t>(i);
    e.rows.push_back(m);
  }
  return e;
}

// Weights in list order, oldest entry first, since pushes land at the back.
std::vector<std::size_t> weights(UndoHistory& h) {
  std::vector<std::size_t> out;
  for (const auto& e : h.undo) out.push_back(weigh_undo_entry(e));
  return out;
}

TEST(UndoHistory, WeightLimitKeepsTheNewestEntry) {
  UndoHistory h;
  push_undo_entry(h, rows_entry(600'000));
  push_undo_entry(h, rows_entry(1'400'000));
  EXPECT_EQ(weights(h), (std::vector<std::size_t>{600'000, 1'400'000}));  // exactly 2,000,000
  // One more unit makes 2,000,001, so the oldest entry goes and 1,400,001 remains.
  push_undo_entry(h, ValueCorrected{{}, "s", 1});
  EXPECT_EQ(weights(h), (std::vector<std::size_t>{1'400'000, 1}));
  // This entry exceeds the limit by itself: both older ones are dropped, yet it stays, so the
  // latest action can still be undone.
  push_undo_entry(h, rows_entry(3'000'000));
  EXPECT_EQ(weights(h), (std::vector<std::size_t>{3'000'000}));
  EXPECT_EQ(undo_entry_label(h.undo.back()), "suppression de 3000000 mesure(s)");
}

}  // namespace
}  // namespace nvs::store
