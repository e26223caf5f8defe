// Hand corrections made on one device between two runs, while the other device changes the same
// month: what each device holds afterwards, read from both stores.

#include <gtest/gtest.h>

#include "cloud/account.h"
#include "cloud/sync.h"
#include "cloud_test_util.h"
#include "fakes/fake_cloud.h"
#include "store/undo.h"

namespace nvs::cloud {
namespace {

using testing::TestStore;

constexpr std::int64_t kJan2024 = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr std::int64_t kHour = 3600;

// Two devices of one account; both hold series s1, four January readings at 01:00 to 04:00 valued
// 1 to 4, as exchanged once.
class UnsentCorrections : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        register_account(*a_.db_, a_.protector_, server_.api_base(), "alice", "motdepasse", "invitation-test")
            .ok());
    ASSERT_TRUE(login_account(*b_.db_, b_.protector_, server_.api_base(), "alice", "motdepasse").ok());
    std::vector<store::Measurement> rows;
    for (int h = 1; h <= 4; ++h) rows.push_back(TestStore::row("s1", at(h), h));
    a_.add_series(rows);
    sync(a_);
    sync(b_);
    ASSERT_EQ(readings(b_), "01=1 02=2 03=3 04=4");
  }

  static std::int64_t at(int hour) { return kJan2024 + hour * kHour; }

  SyncOutcome sync(TestStore& d) {
    auto out = run_cloud_sync(*d.db_, d.protector_, server_.api_base(), {});
    EXPECT_TRUE(out.ok()) << (out ? "" : out.error().display());
    return out ? *out : SyncOutcome{};
  }

  // What the correction command does: the value, its mark, and the step to undo.
  static void correct(TestStore& d, store::UndoHistory& history, int hour, double celsius) {
    const auto id = d.rows("SELECT id FROM measurements WHERE timestamp_utc = " + std::to_string(at(hour)));
    ASSERT_EQ(id.size(), 1u);
    auto before = store::load_measurements_by_ids(*d.db_, "s1", {std::stoll(id[0])});
    ASSERT_TRUE(before.ok() && before->size() == 1u);
    auto mark = store::measurement_corrected_at(*d.db_, "s1", std::stoll(id[0]));
    ASSERT_TRUE(mark.ok());
    const std::int64_t now = 1'704'200'000 + hour;
    ASSERT_EQ(*store::update_measurement_temperature(*d.db_, "s1", std::stoll(id[0]), celsius, now), 1);
    store::push_undo_entry(history, store::ValueCorrected{before->front(), "s1", celsius, *mark, now});
  }

  // "HH=value" of each reading in time order, "*" after a value corrected by hand.
  static std::string readings(TestStore& d) {
    const auto r = d.rows(
        "SELECT group_concat(r, ' ') FROM (SELECT strftime('%H', timestamp_utc, 'unixepoch') || '=' || "
        "temperature_celsius || CASE WHEN corrected_at IS NULL THEN '' ELSE '*' END AS r FROM measurements "
        "ORDER BY timestamp_utc)");
    std::string out = r.empty() ? "" : r[0];
    for (auto pos = out.find(".0"); pos != std::string::npos; pos = out.find(".0", pos)) out.erase(pos, 2);
    return out;
  }

  fakes::FakeCloudServer server_;
  TestStore a_;
  TestStore b_;
  store::UndoHistory history_a_, history_b_;
};

const std::vector<std::string> kQuiet{"0 élément(s) envoyé(s)", "0 élément(s) reçu(s)"};

// B corrects a reading and does not sync; A corrects another reading of the same month and syncs.
// B's correction keeps its value, its mark and its identifier, its month goes back to A, and B's
// Ctrl+Z still undoes it on both devices.
TEST_F(UnsentCorrections, SurviveAReceivedMonthAndBothDevicesEndWithBoth) {
  const auto id_b = b_.rows("SELECT id FROM measurements WHERE timestamp_utc = " + std::to_string(at(2)));
  correct(b_, history_b_, 2, 12.5);
  correct(a_, history_a_, 3, 13.5);
  sync(a_);

  const auto received = sync(b_);
  EXPECT_EQ(received.downloaded, 1u);
  EXPECT_EQ(received.uploaded, 1u) << "the month, with both corrections";
  EXPECT_EQ(received.details, (std::vector<std::string>{"1 élément(s) envoyé(s)", "1 élément(s) reçu(s)"}));
  EXPECT_EQ(readings(b_), "01=1 02=12.5* 03=13.5* 04=4");
  EXPECT_EQ(b_.rows("SELECT id FROM measurements WHERE timestamp_utc = " + std::to_string(at(2))), id_b);
  sync(a_);
  EXPECT_EQ(readings(a_), "01=1 02=12.5* 03=13.5* 04=4");
  EXPECT_EQ(sync(a_).details, kQuiet);
  EXPECT_EQ(sync(b_).details, kQuiet);

  auto undone = store::undo_last(history_b_, *b_.db_);
  ASSERT_TRUE(undone.ok() && *undone == std::optional<std::string>("correction d'une valeur"));
  EXPECT_EQ(readings(b_), "01=1 02=2 03=13.5* 04=4");
  sync(b_);
  sync(a_);
  EXPECT_EQ(readings(a_), "01=1 02=2 03=13.5* 04=4");
}

// Both devices correct the same reading between two runs: the value of the device that synced first
// stands on both, B's outcome names the correction it gave up, and B's Ctrl+Z refuses to undo a
// value it no longer holds. B's other correction of that month is kept and sent.
TEST_F(UnsentCorrections, OnTheSameReadingTheOtherDevicesValueWinsAndIsNamed) {
  correct(b_, history_b_, 4, 9.5);
  correct(b_, history_b_, 2, 8.5);
  correct(a_, history_a_, 2, 7.5);
  sync(a_);
  const auto received = sync(b_);
  EXPECT_EQ(received.details,
            (std::vector<std::string>{"1 correction remplacée par celle d'un autre appareil",
                                      "1 élément(s) envoyé(s)", "1 élément(s) reçu(s)"}));
  EXPECT_EQ(readings(b_), "01=1 02=7.5* 03=3 04=9.5*");
  sync(a_);
  EXPECT_EQ(readings(a_), "01=1 02=7.5* 03=3 04=9.5*");

  auto refused = store::undo_last(history_b_, *b_.db_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(store::app_error_of(refused.error())
                .display()
                .rfind("Annulation impossible : la mesure du 01/01/2024 02:00 UTC a changé depuis cette "
                       "correction. Rien "
                       "n'a été modifié.",
                       0),
            0u);
  EXPECT_EQ(readings(b_), "01=1 02=7.5* 03=3 04=9.5*");
  EXPECT_EQ(corrections_replaced_text(3), "3 corrections remplacées par celles d'un autre appareil");
}

// A correction already exchanged is no edit of this device: a later change of it on A stands on B,
// although B's month changed meanwhile. B's own change of an exchanged correction, and B's undo of
// one, are edits of B: A's later months keep them.
TEST_F(UnsentCorrections, AnExchangedCorrectionFollowsTheOtherDeviceAndBsChangesOfItAreKept) {
  correct(b_, history_b_, 2, 12.5);
  sync(b_);
  sync(a_);
  ASSERT_EQ(readings(a_), "01=1 02=12.5* 03=3 04=4");

  correct(a_, history_a_, 2, 6.5);  // over B's exchanged correction
  correct(b_, history_b_, 4, 14.5);
  sync(a_);
  EXPECT_EQ(sync(b_).uploaded, 1u);
  EXPECT_EQ(readings(b_), "01=1 02=6.5* 03=3 04=14.5*");
  sync(a_);
  ASSERT_EQ(readings(a_), "01=1 02=6.5* 03=3 04=14.5*");

  correct(b_, history_b_, 2, 5.5);  // over A's exchanged correction
  correct(a_, history_a_, 1, 11.5);
  sync(a_);
  auto kept = sync(b_);
  EXPECT_EQ(kept.uploaded, 1u);
  EXPECT_EQ(kept.details.size(), 2u) << "nothing replaced";
  sync(a_);
  for (TestStore* d : {&a_, &b_}) EXPECT_EQ(readings(*d), "01=11.5* 02=5.5* 03=3 04=14.5*");

  // B's Ctrl+Z of 04:00, then A's correction of 03:00 in the same month: the undo is kept.
  auto undone = store::undo_last(history_b_, *b_.db_);
  ASSERT_TRUE(undone.ok());
  ASSERT_EQ(readings(b_), "01=11.5* 02=6.5* 03=3 04=14.5*") << "the undo of 5.5";
  undone = store::undo_last(history_b_, *b_.db_);
  ASSERT_TRUE(undone.ok());
  ASSERT_EQ(readings(b_), "01=11.5* 02=6.5* 03=3 04=4");
  correct(a_, history_a_, 3, 3.25);
  sync(a_);
  sync(b_);
  sync(a_);
  for (TestStore* d : {&a_, &b_}) EXPECT_EQ(readings(*d), "01=11.5* 02=6.5* 03=3.25* 04=4");
}

}  // namespace
}  // namespace nvs::cloud
