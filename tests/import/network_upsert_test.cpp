/*
 * Checks how a batch of measurements is merged into a stored series, matched by instant, and how
 * the time of the last fetch is recorded. The fixture first stores the empty series "net", since
 * both calls refuse an unknown one. The counting test reuses one series throughout, so each
 * expected triple depends on the merges before it and the calls cannot be reordered.
 */
#include "import/network_upsert.h"

#include <gtest/gtest.h>

#include "import_fixture.h"
#include "store/series_writes.h"

namespace nvs::import {
namespace {

class NetworkUpsert : public testing::ImportDb {
 protected:
  void SetUp() override {
    ImportDb::SetUp();
    store::LoggerSeries s;
    s.id = "net";
    s.point_id = "pt";
    s.source_type = store::SourceType::InfoclimatApi;
    ASSERT_TRUE(store::insert_series_with_measurements(*db_, s, {}).ok());
  }
  static std::vector<store::Measurement> hourly(std::size_t n) {
    std::vector<store::Measurement> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i].timestamp_utc = UtcInstant{1'705'300'200 + static_cast<std::int64_t>(i) * 3600, 0};
      out[i].raw_timestamp = out[i].timestamp_utc;
      out[i].temperature_celsius = static_cast<double>(i) / 2;
    }
    return out;
  }
  // Gives inserted/updated/unchanged, or the error text, so that a failure shows in the
  // comparison.
  std::string counts(const std::vector<store::Measurement>& rows) {
    auto r = upsert_api_measurements(*db_, "net", rows);
    if (!r) return r.error().display();
    return std::to_string(r->inserted) + "/" + std::to_string(r->updated) + "/" +
           std::to_string(r->unchanged);
  }
};

TEST_F(NetworkUpsert, CountsInsertedUpdatedUnchanged) {
  auto rows = hourly(24);
  EXPECT_EQ(counts({}), "0/0/0");
  EXPECT_EQ(counts(rows), "24/0/0");
  EXPECT_EQ(counts(rows), "0/0/24");
  rows[3].temperature_celsius = 40;
  EXPECT_EQ(counts(rows), "0/1/23");
  rows[4].humidity_percent = 80;  // NULL before
  EXPECT_EQ(counts(rows), "0/1/23");
  // A row repeated within a batch is counted twice, not merged beforehand.
  EXPECT_EQ(counts({rows[5], rows[5]}), "0/0/2");
  auto same_instant = rows[6];
  same_instant.temperature_celsius = -1;
  // 29 hours after the start, beyond the 24 stored rows, so it is inserted while the other row
  // updates.
  auto fresh = hourly(30)[29];
  EXPECT_EQ(counts({fresh, same_instant}), "1/1/0");
  // The aggregates follow the merge.
  auto days = store::refresh_and_read_series_days(*db_, store::kSeriesDaysQuery, "net");
  ASSERT_TRUE(days.ok());
  double max = -100;
  std::int64_t n = 0;
  for (const auto& d : *days) {
    max = std::max(max, d.t_max);
    n += d.n;
  }
  EXPECT_EQ(max, 40);
  // 24 first rows plus the fresh one; updates add nothing.
  EXPECT_EQ(n, 25);
}

TEST_F(NetworkUpsert, UnknownSeriesIsNotFound) {
  // Even a batch without rows must fail, so the series is looked up regardless of the rows.
  for (const auto& rows : {std::vector<store::Measurement>{}, hourly(2)}) {
    auto r = upsert_api_measurements(*db_, "nope", rows);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().display(),
        "Série introuvable (identifiant nope) : il a peut-être été supprimé entre-temps. Rechargez la liste "
        "et réessayez.");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM measurements"), "0");
  auto fetch = set_series_last_api_fetch(*db_, "nope", UtcInstant{5, 0});
  ASSERT_FALSE(fetch.ok());
  EXPECT_EQ(fetch.error().which(), AppErrorCase::NotFound);
  ASSERT_TRUE(set_series_last_api_fetch(*db_, "net", UtcInstant{1'705'300'200, 0}).ok());
  EXPECT_EQ(scalar("SELECT last_api_fetch_at FROM logger_series WHERE id = 'net'"), "1705300200");
}

}  // namespace
}  // namespace nvs::import
