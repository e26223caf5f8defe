/*
 * Runs the cloud synchronisation of two local stores against a fake server, and compares the rows,
 * the outcome counts and the requests the server recorded. A test usually edits a store directly,
 * then runs the devices in turn. The order of those runs is part of the scenario: the first
 * device's changes reach the server, and the second receives them before it sends its own.
 * Progress callbacks let some tests act in the middle of a run. Two larger fixtures build on the
 * base one, for change lists longer than a page and for hand corrections that meet a repeated
 * station fetch.
 */
#include "cloud/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cloud/account.h"
#include "cloud/documents.h"
#include "cloud/month_packet.h"
#include "cloud/record_keys.h"
#include "cloud/sealed.h"
#include "cloud_test_util.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_infoclimat.h"
#include "network/infoclimat_client.h"
#include "network/infoclimat_store.h"
#include "store/queries.h"
#include "store/settings.h"
#include "store/undo.h"
#include "support/child_peak.h"

namespace nvs::cloud {
namespace {

using testing::TestStore;

constexpr std::int64_t kJan2024 = 1704067200;  // 2024-01-01 00:00:00 UTC
// 31 days of 86400 s after kJan2024, so rows set a few minutes after each constant fall in two
// different month records.
constexpr std::int64_t kFeb2024 = 1706745600;  // 2024-02-01 00:00:00 UTC

// Two devices of one account against one fake cloud server.
class Sync : public ::testing::Test {
 protected:
  // A must register before B logs in, since B joins the account A creates. A fatal failure here
  // keeps the test body from running on devices without an account.
  void SetUp() override {
    auto reg = register_account(*a_.db_, a_.protector_, server_.api_base(), "alice", "motdepasse", "invitation-test");
    ASSERT_TRUE(reg.ok()) << reg.error().display();
    auto log = login_account(*b_.db_, b_.protector_, server_.api_base(), "alice", "motdepasse");
    ASSERT_TRUE(log.ok()) << log.error().display();
  }

  // Hands back the raw result, for tests that expect a run to fail; those that expect success go
  // through ok().
  Result<SyncOutcome, CloudError> run(TestStore& device, const ProgressEmitter& progress = {}) {
    return run_cloud_sync(*device.db_, device.protector_, server_.api_base(), progress);
  }

  // A failed run is recorded as a test failure and answered with an empty outcome, so the caller
  // can go on reading fields without dereferencing an error.
  SyncOutcome ok(TestStore& device, const ProgressEmitter& progress = {}) {
    auto out = run(device, progress);
    EXPECT_TRUE(out.ok()) << (out ? "" : out.error().display());
    return out ? *out : SyncOutcome{};
  }

  // Device A holds project p1, point pt1 and series s1 with rows in January and February 2024.
  void fill_a() {
    // The two January rows share one month record and the February row has its own, so this makes
    // five records: project, point, series and two months.
    a_.add_series({TestStore::row("s1", kJan2024 + 600, 1.5), TestStore::row("s1", kJan2024 + 1200, -2.25),
                   TestStore::row("s1", kFeb2024 + 600, 3.0)});
  }

  // Flattens the synchronised columns into one list that two devices can be compared by. Sorting
  // makes it independent of insertion order, and "--" closes each table so that rows cannot pass
  // from one to the next unnoticed. Measurement identifiers, correction marks and point notes are
  // left out; tests that depend on them query them separately.
  static std::vector<std::string> content(TestStore& d) {
    std::vector<std::string> out;
    for (const char* sql : {"SELECT id, name, created_at FROM projects ORDER BY id",
                            "SELECT id, project_id, name, latitude, longitude FROM points ORDER BY id",
                            "SELECT id, point_id, source_type, imported_at FROM logger_series ORDER BY id",
                            "SELECT series_id, timestamp_utc, raw_timestamp, temperature_celsius, humidity_percent "
                            "FROM measurements ORDER BY series_id, timestamp_utc"}) {
      for (auto& r : d.rows(sql)) out.push_back(r);
      out.push_back("--");
    }
    return out;
  }

  // Counts the requests for single records alone; reads of the change list have another path and
  // do not enter the total.
  std::size_t server_requests(const std::string& method) {
    std::size_t n = 0;
    for (const auto& r : server_.cloud().requests())
      if (r.method == method && r.path.find("/cloud/records/") != std::string::npos) ++n;
    return n;
  }

  // Needs a device that has registered or logged in, since both dereferences rely on the stored
  // key. With it a test can seal a record that the devices are able to open, as a third client of
  // the account would.
  std::string data_key(TestStore& d) {
    return *decode_data_key(d.protector_, **store::get_app_setting(*d.db_, "cloud_data_key"));
  }

  fakes::FakeCloudServer server_;
  TestStore a_;
  TestStore b_;
};

TEST_F(Sync, TwoDevicesConvergeAndAQuietRunMovesNothing) {
  fill_a();
  auto first = ok(a_);
  EXPECT_EQ(first.uploaded, 5u) << "project, point, series and two months";
  EXPECT_EQ(first.downloaded, 0u);
  EXPECT_EQ(first.details, (std::vector<std::string>{"5 élément(s) envoyé(s)", "0 élément(s) reçu(s)"}));

  auto received = ok(b_);
  EXPECT_EQ(received.downloaded, 5u);
  EXPECT_EQ(received.uploaded, 0u) << "what was received is not sent back";
  EXPECT_EQ(content(b_), content(a_));
  EXPECT_EQ(b_.rows("SELECT COUNT(*) FROM measurements"), std::vector<std::string>{"3"});

  // A is checked here as well as B: reading back its own five uploads must not count as receiving
  // them.
  for (TestStore* d : {&a_, &b_}) {
    std::vector<CloudProgress> events;
    auto quiet = ok(*d, [&](const CloudProgress& p) { events.push_back(p); });
    EXPECT_EQ(quiet.uploaded, 0u);
    EXPECT_EQ(quiet.downloaded, 0u);
    EXPECT_EQ(quiet.deleted, 0u);
    EXPECT_EQ(quiet.details, (std::vector<std::string>{"0 élément(s) envoyé(s)", "0 élément(s) reçu(s)"}));
    ASSERT_EQ(events.size(), 1u) << "one verification per point, nothing else";
    // Compared as exact text, so a change in the order of the JSON fields or in the wording of the
    // label fails here.
    EXPECT_EQ(to_json(events[0]).dump(),
              R"({"phase":"verification","projet":"Combe","label":"Station « Doline »","done":1,"total":1})");
  }
}

TEST_F(Sync, EmptiedMonthAndDeletedPointReachTheOtherDevice) {
  fill_a();
  ok(a_);
  ok(b_);

  // The one-day range covers the February row at +600 s, the last of its month. A month left
  // without readings has its record deleted on the server instead of being sent empty.
  ASSERT_TRUE(store::delete_measurements_between(*a_.db_, "s1", kFeb2024, kFeb2024 + 86400).ok());
  auto emptied = ok(a_);
  EXPECT_EQ(emptied.deleted, 1u) << "the February record";
  ok(b_);
  EXPECT_EQ(b_.rows("SELECT timestamp_utc FROM measurements ORDER BY timestamp_utc"),
            (std::vector<std::string>{std::to_string(kJan2024 + 600), std::to_string(kJan2024 + 1200)}));

  ASSERT_TRUE(store::delete_point_row(*a_.db_, "pt1").ok());
  auto gone = ok(a_);
  // February's record went in the earlier run, which leaves three to delete. The project is not
  // among them and must remain on B, as checked below.
  EXPECT_GE(gone.deleted, 3u) << "point, series and January";
  ok(b_);
  EXPECT_TRUE(b_.rows("SELECT id FROM points").empty());
  EXPECT_TRUE(b_.rows("SELECT id FROM measurements").empty());
  EXPECT_EQ(b_.rows("SELECT id FROM projects"), std::vector<std::string>{"p1"});
  EXPECT_EQ(content(b_), content(a_));
}

TEST_F(Sync, PointEditedOnBothEndsKeepsTheFirstRunnersValues) {
  fill_a();
  ok(a_);
  ok(b_);
  auto edit = [](TestStore& d, const char* name, double lat) {
    auto p = d.point("pt1", "p1");
    p.name = name;
    p.latitude = lat;
    ASSERT_TRUE(store::upsert_point(*d.db_, p).ok());
  };
  edit(a_, "Doline haute", 45.2);
  edit(b_, "Doline basse", 45.3);
  ok(a_);
  ok(b_);
  // A runs once more to show that B did not send its losing values back: had it done so, A would
  // now read "Doline basse" and 45.3.
  ok(a_);
  const std::vector<std::string> expected{"pt1|p1|Doline haute|45.2|5.5"};
  EXPECT_EQ(a_.rows("SELECT id, project_id, name, latitude, longitude FROM points"), expected);
  EXPECT_EQ(b_.rows("SELECT id, project_id, name, latitude, longitude FROM points"), expected);
}

TEST_F(Sync, FailedLocalListingDeletesNothingOnTheServer) {
  fill_a();
  ok(a_);
  {
    // Renaming the table makes the local inventory of months fail while the readings stay in
    // place. The block ends the guard before the run, which works on the same database.
    auto g = a_.db_->lock();
    ASSERT_TRUE(g->exec("ALTER TABLE series_months RENAME TO series_months_cachee").ok());
  }
  const std::size_t deletes_before = server_requests("DELETE");
  auto out = ok(a_);
  EXPECT_EQ(server_requests("DELETE"), deletes_before);
  EXPECT_EQ(out.deleted, 0u);
  // Three lines: the postponed deletions, then the usual counts of sent and received records.
  ASSERT_EQ(out.details.size(), 3u);
  EXPECT_EQ(out.details[0], "Suppressions sur le serveur reportées : inventaire local incomplet");
  for (const auto& [key, rec] : server_.cloud().records("alice")) EXPECT_FALSE(rec.deleted) << key;
  {
    auto g = a_.db_->lock();
    ASSERT_TRUE(g->exec("ALTER TABLE series_months_cachee RENAME TO series_months").ok());
  }
  // With the table back under its name the inventory is complete again, and it still finds nothing
  // to delete: the failed listing left no pending deletion behind.
  EXPECT_EQ(ok(a_).deleted, 0u);
}

TEST_F(Sync, FailedChangeListingEndsTheRunBeforeAnyWrite) {
  fill_a();
  ok(a_);
  // Leaves a deletion waiting to be sent. Without it, a run that went on after the refused listing
  // would have nothing to delete and the checks below would prove little.
  ASSERT_TRUE(store::delete_point_row(*a_.db_, "pt1").ok());
  const auto before = server_.cloud().requests().size();
  fakes::CloudScenario refused;
  refused.method = "GET";
  refused.path_prefix = "/cloud/changes";
  refused.status = 503;
  server_.cloud().push_scenario(refused);
  auto out = run(a_);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display().find("Erreur serveur lors de la synchronisation (code 503 Service Unavailable)") !=
                std::string::npos,
            true)
      << out.error().display();
  // One request more than before means the 503 was neither tried again nor followed by a write.
  EXPECT_EQ(server_.cloud().requests().size(), before + 1) << "only the change list was asked for";
  for (const auto& [key, rec] : server_.cloud().records("alice")) EXPECT_FALSE(rec.deleted) << key;
}

TEST_F(Sync, ChangeWrittenByAThirdClientDuringARunIsAppliedNextRun) {
  fill_a();
  const std::string key = data_key(a_);
  SyncedProject other{"p9", "Vallon", 1700000000, 1700000500};
  auto sealed = seal_record(key, *serialize_synced_project(other));
  ASSERT_TRUE(sealed.ok());
  // The callback may be called several times, and the flag limits it to one write. By the
  // verification phase the run has already read its change list, so p9 is announced too late for
  // this run and has to come with the next one.
  bool written = false;
  ok(a_, [&](const CloudProgress& p) {
    if (!written && p.phase == "verification") {
      server_.cloud().put_record("alice", "project:p9", *sealed);
      written = true;
    }
  });
  ASSERT_TRUE(written);
  EXPECT_TRUE(a_.rows("SELECT id FROM projects WHERE id = 'p9'").empty());
  ok(a_);
  EXPECT_EQ(a_.rows("SELECT name FROM projects WHERE id = 'p9'"), std::vector<std::string>{"Vallon"});
}

TEST_F(Sync, FailedDownloadIsReadAgain) {
  fill_a();
  ok(a_);
  fakes::CloudScenario broken;
  broken.method = "GET";
  broken.path_prefix = "/cloud/records/point:";
  server_.cloud().push_scenario(broken);
  // The run still counts as successful although the point could not be read. Its record must stay
  // due, so that the second run completes B without any new change on the server.
  auto first = ok(b_);
  EXPECT_TRUE(b_.rows("SELECT id FROM points").empty());
  EXPECT_LT(first.downloaded, 5u);
  ok(b_);
  EXPECT_EQ(content(b_), content(a_));
}

TEST_F(Sync, ConcurrentRunsRunOneAfterTheOther) {
  fill_a();
  std::mutex mutex;
  std::vector<int> order;  // the run of each progress event, in emission order
  // Both runs call this from their own threads, hence the lock around the shared vector.
  auto note = [&](int which) {
    std::lock_guard lock(mutex);
    order.push_back(which);
  };
  std::thread second;
  // Starts as an error, so a second run that never stored its result cannot pass for a success.
  Result<SyncOutcome, CloudError> second_out = err(CloudError::internal("pas lancé"));
  auto first = ok(a_, [&](const CloudProgress&) {
    note(1);
    // Starting the thread from a progress event of the first run guarantees that the first is
    // still under way. The joinable test lets the first event alone do it; assigning over a
    // joinable thread would end the program.
    if (!second.joinable()) {
      second = std::thread([&] { second_out = run(a_, [&](const CloudProgress&) { note(2); }); });
    }
  });
  ASSERT_TRUE(second.joinable());
  // The join must come before second_out and order are read, as the second thread writes both.
  second.join();
  EXPECT_EQ(first.uploaded, 5u);
  ASSERT_TRUE(second_out.ok());
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), 2);
  // An order such as 1 1 2 2 is sorted, while 1 2 1 shows that the runs overlapped.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "the second run began before the first ended";
  EXPECT_EQ(second_out->uploaded, 0u);
  EXPECT_EQ(second_out->downloaded, 0u);
  // Five uploads for the two runs together: the second found the records already sent and repeated
  // none.
  EXPECT_EQ(server_requests("PUT"), 5u);
}

TEST_F(Sync, PreconditionsEndTheRunWithTheirMessage) {
  TestStore none;
  auto out = run(none);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "Aucun compte Cloud configuré. Connectez-vous d'abord.");

  // The account stays configured and its key alone is replaced by text that does not decode, so
  // the run gets past the first precondition and stops at this one.
  ASSERT_TRUE(store::set_app_setting(*a_.db_, "cloud_data_key", "pas du base64 !").ok());
  out = run(a_);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "Clé locale corrompue.");
}

TEST(SyncRules, ProjectExclusion) {
  TestStore d;
  d.add_project("p1");
  // The rows fix the order of precedence. A demo project is left out even with the choice "0";
  // then "1" leaves out and "0" keeps, whatever the size; any other choice, such as "oui", counts
  // as none and the size decides. The limit itself is still accepted: 10000000 readings are
  // synchronised, 10000001 are not.
  struct Case {
    const char* demo;
    const char* choice;
    std::int64_t count;
    bool excluded;
  } cases[] = {
      {nullptr, nullptr, 10000000, false}, {nullptr, nullptr, 10000001, true}, {nullptr, "0", 10000001, false},
      {nullptr, "1", 0, true},             {nullptr, "oui", 10000001, true},   {nullptr, "oui", 5, false},
      {"1", "0", 0, true},
  };
  for (const auto& c : cases) {
    {
      // Clears the settings of the previous row, so that an absent demo mark or choice is really
      // absent.
      auto g = d.db_->lock();
      ASSERT_TRUE(g->exec("DELETE FROM app_settings").ok());
    }
    if (c.demo) {
      ASSERT_TRUE(store::set_app_setting(*d.db_, "demo_project:p1", c.demo).ok());
    }
    if (c.choice) {
      ASSERT_TRUE(store::set_app_setting(*d.db_, "cloud_exclude:p1", c.choice).ok());
    }
    EXPECT_EQ(is_project_sync_excluded(*d.db_, "p1", c.count), c.excluded)
        << (c.demo ? "demo " : "") << (c.choice ? c.choice : "-") << " " << c.count;
  }
  // The month is given as year times 100 plus month: 202402 is February 2024 and 199912 December
  // 1999.
  EXPECT_EQ(month_job_label("Combe", 202402), "« Combe », février 2024");
  EXPECT_EQ(month_job_label("Col", 199912), "« Col », décembre 1999");
}

TEST_F(Sync, LeftOutProjectUploadsNothingAndSaysSo) {
  fill_a();
  ASSERT_TRUE(store::set_app_setting(*a_.db_, "cloud_exclude:p1", "1").ok());
  auto out = ok(a_);
  EXPECT_EQ(out.uploaded, 0u);
  // The line comes first in the details, and its 3 are the rows of fill_a over both months.
  EXPECT_EQ(out.details.front(), "Projet « Combe » non synchronisé (3 mesures)");
}

// More records than one change page of the fake (100): a project, 110 points, one series with two
// January rows on the first point, hence 113 records.
class SyncMany : public Sync {
 protected:
  // Padding to three digits makes text order follow number order, with pt009 before pt010, as
  // queries sort by identifier. The buffer has room for any int.
  static std::string point_id(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "pt%03d", i);
    return buf;
  }

  void fill_many() {
    a_.add_project("p1");
    for (int i = 0; i < 110; ++i) {
      auto p = a_.point(point_id(i), "p1");
      p.name = "Station " + point_id(i);
      ASSERT_TRUE(store::upsert_point(*a_.db_, p).ok());
    }
    ASSERT_TRUE(store::insert_series_with_measurements(
                    *a_.db_, a_.series("s1", point_id(0)),
                    {TestStore::row("s1", kJan2024 + 600, 1.5), TestStore::row("s1", kJan2024 + 1200, -2.25)})
                    .ok());
  }

  // Both devices hold the 113 records.
  void both_synced() {
    fill_many();
    EXPECT_EQ(ok(a_).uploaded, 113u);
    EXPECT_EQ(ok(b_).downloaded, 113u);
    // A fatal failure in a helper returns from the helper alone, and the calling test continues.
    ASSERT_EQ(content(b_), content(a_));
  }

  static void rename(TestStore& d, const std::string& id, const std::string& name, double lat = 45.1,
                     std::optional<std::string> notes = std::nullopt) {
    // Starts from the helper's point, not from the stored row, so a call that leaves out the
    // latitude and notes submits 45.1 and no notes along with the new name.
    auto p = d.point(id, "p1");
    p.name = name;
    p.latitude = lat;
    p.notes = std::move(notes);
    ASSERT_TRUE(store::upsert_point(*d.db_, p).ok());
  }

  // Finds the earliest reading by time, because its identifier is assigned by the local store. The
  // mark has the same instant on each call, so two corrections in a row differ by their value
  // alone.
  static void correct_first_temperature(TestStore& d, double celsius) {
    const auto id = d.rows("SELECT id FROM measurements WHERE series_id = 's1' ORDER BY timestamp_utc LIMIT 1");
    ASSERT_EQ(id.size(), 1u);
    auto changed = store::update_measurement_temperature(*d.db_, "s1", std::stoll(id[0]), celsius, std::int64_t{1'700'000'000});
    ASSERT_TRUE(changed.ok());
    ASSERT_EQ(*changed, 1);
  }

  // Forgets the position, as after a run stopped part way: every change is read again.
  static void forget_position(TestStore& d) {
    ASSERT_TRUE(store::set_app_setting(*d.db_, "cloud_last_sync_seq", "0").ok());
  }

  static std::vector<std::string> point_rows(TestStore& d) {
    return d.rows("SELECT id, name, latitude, COALESCE(notes, '-') FROM points ORDER BY id");
  }

  static std::int64_t position(TestStore& d) {
    return std::stoll(**store::get_app_setting(*d.db_, "cloud_last_sync_seq"));
  }

  std::vector<std::string> change_queries() {
    std::vector<std::string> out;
    for (const auto& r : server_.cloud().requests())
      if (r.path.ends_with("/cloud/changes")) out.push_back(r.query);
    return out;
  }
};

TEST_F(SyncMany, EditsAfterALongFirstSyncAreKeptAndReachTheOtherDevice) {
  both_synced();
  ASSERT_TRUE(store::delete_point_row(*a_.db_, "pt005").ok());
  rename(a_, "pt007", "Combe renommée", 45.1, "Abri sous sapin");
  correct_first_temperature(a_, 4.75);
  const auto edited = content(a_);

  auto sent = ok(a_);
  // The correction changes one reading, but the month is the unit sent, so it counts as one upload
  // beside that of pt007.
  EXPECT_EQ(sent.uploaded, 2u) << "the point and the January month";
  EXPECT_EQ(sent.deleted, 1u);
  EXPECT_EQ(sent.downloaded, 0u);
  auto quiet = ok(a_);
  EXPECT_EQ(quiet.uploaded + quiet.downloaded + quiet.deleted, 0u);
  EXPECT_EQ(content(a_), edited);

  // Reading every own upload again, both pages of them, undoes nothing and receives nothing.
  forget_position(a_);
  auto again = ok(a_);
  EXPECT_EQ(again.downloaded, 0u);
  EXPECT_EQ(again.uploaded, 0u);
  EXPECT_EQ(content(a_), edited);

  ok(b_);
  ok(b_);
  EXPECT_EQ(content(b_), edited);
  EXPECT_TRUE(b_.rows("SELECT id FROM points WHERE id = 'pt005'").empty());
  EXPECT_EQ(b_.rows("SELECT name, notes FROM points WHERE id = 'pt007'"),
            std::vector<std::string>{"Combe renommée|Abri sous sapin"});
  EXPECT_EQ(b_.rows("SELECT temperature_celsius FROM measurements ORDER BY timestamp_utc LIMIT 1"),
            std::vector<std::string>{"4.75"});
}

TEST_F(SyncMany, EditsMadeBetweenRunsOnBothDevicesAllSurvive) {
  both_synced();
  rename(a_, "pt001", "Vue de A");
  rename(b_, "pt002", "Vue de B");
  correct_first_temperature(b_, -7.5);
  ok(a_);
  ok(b_);
  // Second round, made while both devices read every change again, their own included.
  rename(a_, "pt011", "Encore A");
  // B has already uploaded -7.5 for this reading. With its position forgotten it reads that upload
  // again, and must not put it back over -8.25, which is newer and not yet sent.
  correct_first_temperature(b_, -8.25);
  forget_position(b_);
  forget_position(a_);
  // A sends pt011; B receives it and sends its January month; A runs again to receive that month.
  ok(a_);
  ok(b_);
  ok(a_);
  for (TestStore* d : {&a_, &b_}) {
    EXPECT_EQ(d->rows("SELECT id, name FROM points WHERE id IN ('pt001', 'pt002', 'pt011') ORDER BY id"),
              (std::vector<std::string>{"pt001|Vue de A", "pt002|Vue de B", "pt011|Encore A"}));
    EXPECT_EQ(d->rows("SELECT temperature_celsius FROM measurements ORDER BY timestamp_utc LIMIT 1"),
              std::vector<std::string>{"-8.25"});
  }
  EXPECT_EQ(content(a_), content(b_));
}

TEST_F(SyncMany, SamePointChangedOnBothDevicesTakesTheFirstRunnersValuesAndNothingElse) {
  both_synced();
  const auto before = point_rows(a_);
  rename(a_, "pt003", "Doline de A", 45.25, "note de A");
  rename(b_, "pt003", "Doline de B", 45.75);
  ok(a_);
  auto second = ok(b_);
  EXPECT_EQ(second.downloaded, 1u);
  EXPECT_EQ(second.uploaded, 0u) << "B's own change was overwritten, not sent";
  ok(a_);
  // Takes the whole earlier list and replaces the pt003 row alone, so a change to any of the other
  // 109 points would show as a difference.
  auto expected = before;
  for (auto& r : expected)
    if (r.starts_with("pt003|")) r = "pt003|Doline de A|45.25|note de A";
  EXPECT_EQ(point_rows(a_), expected);
  EXPECT_EQ(point_rows(b_), expected);
  EXPECT_EQ(content(a_), content(b_));
}

TEST_F(SyncMany, RecordsOfUnknownKindArePassedAndALaterEditIsNotUndone) {
  both_synced();
  const std::string key = data_key(a_);
  // Sealed with the account's real key, so these records are passed because of their names and not
  // because they fail to open: a kind without a reader, a known kind with an invalid identifier,
  // and a name without a colon.
  auto sealed = seal_record(key, R"({"theme":"sombre"})");
  ASSERT_TRUE(sealed.ok());
  for (const char* unknown : {"reglages:preferences", "project:pas valide !", "sansdeuxpoints"})
    server_.cloud().put_record("alice", unknown, *sealed);
  server_.cloud().delete_record("alice", "reglages:ancien");
  // Taken after the deletion too, so the position has to pass an unknown deletion as well as the
  // unknown records.
  const std::int64_t last_unknown = server_.cloud().current_seq();

  auto first = ok(b_);
  EXPECT_EQ(first.downloaded + first.deleted, 0u);
  EXPECT_GE(position(b_), last_unknown) << "the position passed the unknown records";

  rename(b_, "pt009", "Renommée sur B");
  EXPECT_EQ(ok(b_).uploaded, 1u);
  auto later = ok(b_);
  EXPECT_EQ(later.downloaded, 0u);
  ok(a_);
  for (TestStore* d : {&a_, &b_})
    EXPECT_EQ(d->rows("SELECT name FROM points WHERE id = 'pt009'"), std::vector<std::string>{"Renommée sur B"});
}

TEST_F(SyncMany, ARecordThatNeverOpensHoldsThePositionForItsTriesThenIsPassed) {
  both_synced();
  server_.cloud().put_record("alice", "point:casse", "pas un enregistrement scellé");
  const std::int64_t broken = server_.cloud().current_seq();
  const std::string key = data_key(a_);
  // Written after the broken record, so it has a higher sequence number; it shows whether one
  // unreadable record holds back those behind it.
  server_.cloud().put_record("alice", "project:p9", *seal_record(key, *serialize_synced_project(
                                                                          {"p9", "Vallon", 1700000000, 1700000500})));
  // Makes kRecordTries - 1 runs, and the run after the loop is the last try. Until then the
  // position stays just before the broken record, so the next change list includes it again, and
  // nothing is printed.
  for (int run = 1; run < kRecordTries; ++run) {
    SCOPED_TRACE(run);
    ::testing::internal::CaptureStderr();
    ok(b_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(position(b_), broken - 1);
  }
  EXPECT_EQ(b_.rows("SELECT name FROM projects WHERE id = 'p9'"), std::vector<std::string>{"Vallon"})
      << "the change after the broken one is applied at once";
  // Edited while the position is still held back: the run that reads those changes again must not
  // undo the new name.
  rename(b_, "pt010", "Modifiée pendant l'attente");
  ::testing::internal::CaptureStderr();
  auto last = ok(b_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[nvs cloud] point:casse non reçu après " + std::to_string(kRecordTries) + " essais"),
            std::string::npos)
      << err;
  EXPECT_EQ(last.downloaded, 0u) << "the record read again is not counted twice";
  EXPECT_GE(position(b_), broken);
  EXPECT_EQ(b_.rows("SELECT name FROM points WHERE id = 'pt010'"),
            std::vector<std::string>{"Modifiée pendant l'attente"});
  // The retry count is removed once the record is passed, so it cannot weigh on a later failure.
  EXPECT_FALSE(store::get_app_setting(*b_.db_, kRetrySetting)->has_value());
}

TEST_F(SyncMany, ServerDeletionOfARecordNeverExchangedHereDeletesNothing) {
  both_synced();
  // B holds its own project under an identifier that another device deletes on the server.
  b_.add_project("demo1", "Démonstration");
  // The demo mark keeps the project out of synchronisation, so B has never exchanged these
  // records. The deletions below therefore bear the names of rows that exist here but were never
  // shared.
  ASSERT_TRUE(store::set_app_setting(*b_.db_, "demo_project:demo1", "1").ok());
  ASSERT_TRUE(store::upsert_point(*b_.db_, b_.point("dpt", "demo1")).ok());
  server_.cloud().delete_record("alice", "project:demo1");
  server_.cloud().delete_record("alice", "point:dpt");
  auto out = ok(b_);
  EXPECT_EQ(out.deleted, 0u);
  EXPECT_EQ(b_.rows("SELECT id FROM projects WHERE id = 'demo1'"), std::vector<std::string>{"demo1"});
  EXPECT_EQ(b_.rows("SELECT id FROM points WHERE id = 'dpt'"), std::vector<std::string>{"dpt"});
}

// Two devices that correct readings of an Infoclimat series between their runs, then fetch the
// station again: the fake server answers the first two days of January 2024.
class SyncCorrections : public Sync {
 protected:
  void SetUp() override {
    // This override replaces the base one, so it has to call it, or neither device would have an
    // account.
    Sync::SetUp();
    fakes::add_infoclimat_service(infoclimat_);
    ASSERT_TRUE(infoclimat_.start());
  }

  // What the fetch command does for point pt1 and its station; answers the hand corrections kept.
  std::uint64_t fetch(TestStore& d) {
    auto point = store::load_point(*d.db_, "pt1");
    EXPECT_TRUE(point.ok());
    // Finds the station's series, if the point has one, and hands it to the store call below, so a
    // later fetch works on the known series. Failures are recorded without stopping, since a
    // function that returns a value cannot use the fatal checks.
    auto existing = network::find_infoclimat_series(*d.db_, "pt1", kStation);
    EXPECT_TRUE(point.ok() && existing.ok());
    if (!point || !existing) return 0;
    network::InfoclimatFetchOptions options;
    options.key = std::string("CLE");
    // Placed in the device's own directory, so the two devices do not share a quota file.
    options.quota_path = d.dir_.path() / "infoclimat_quota.json";
    options.base_url = infoclimat_.base_url();
    auto hours = network::fetch_infoclimat_hours(kStation, *parse_civil_date("2024-01-01"),
                                                 *parse_civil_date("2024-01-02"), options);
    EXPECT_TRUE(hours.ok());
    if (!hours) return 0;
    network::InfoclimatAnswer answer;
    answer.sample_interval_seconds = hours->sample_interval_seconds;
    answer.station = hours->station;
    answer.station_id = hours->station_id;
    answer.records = std::move(hours->records);
    auto stored = network::store_infoclimat_measurements(*d.db_, *point, store::SeriesRole::Primary, answer,
                                                         *existing, std::nullopt, std::nullopt,
                                                         UtcInstant{1'704'240'000, 0}, false);
    EXPECT_TRUE(stored.ok() && stored->report());
    return stored && stored->report() ? stored->report()->corrected_kept_count : 0;
  }

  // What the correction command does: the new value, its mark, and its undo entry.
  void correct(TestStore& d, store::UndoHistory& history, std::int64_t ts, double celsius) {
    const auto id = d.rows("SELECT id FROM measurements WHERE timestamp_utc = " + std::to_string(ts));
    ASSERT_EQ(id.size(), 1u);
    const std::string series = d.rows("SELECT series_id FROM measurements WHERE id = " + id[0])[0];
    // Read before the update, because the undo entry needs the earlier value. The entry also
    // states that there was no earlier mark, so this helper suits readings not yet corrected by
    // hand.
    auto before = store::load_measurements_by_ids(*d.db_, series, {std::stoll(id[0])});
    ASSERT_TRUE(before.ok() && before->size() == 1u);
    ASSERT_EQ(*store::update_measurement_temperature(*d.db_, series, std::stoll(id[0]), celsius, kMarkedAt),
              1);
    store::push_undo_entry(history,
                           store::ValueCorrected{before->front(), series, celsius, std::nullopt, kMarkedAt});
  }

  // Identifiers are compared with an earlier list of the same device, never between devices, as
  // each store numbers its own rows.
  static std::vector<std::string> identifiers(TestStore& d) {
    return d.rows("SELECT timestamp_utc, id FROM measurements ORDER BY timestamp_utc");
  }
  static std::vector<std::string> corrections(TestStore& d) {
    return d.rows(
        "SELECT timestamp_utc, temperature_celsius FROM measurements WHERE corrected_at IS NOT NULL "
        "ORDER BY timestamp_utc");
  }

  static constexpr const char* kStation = "STATIC0479";
  static constexpr std::int64_t kMarkedAt = 1'704'200'000;
  fakes::FakeServer infoclimat_;
};

TEST_F(SyncCorrections, ACorrectionOnEitherDeviceIsMarkedOnBothAndOutlivesTheNextFetch) {
  a_.add_project("p1");
  auto pt = a_.point("pt1", "p1");
  pt.infoclimat_station_id = kStation;
  ASSERT_TRUE(store::upsert_point(*a_.db_, pt).ok());
  fetch(a_);
  // Two days of 24 hourly readings.
  ASSERT_EQ(a_.rows("SELECT COUNT(*) FROM measurements"), std::vector<std::string>{"48"});
  ok(a_);
  ok(b_);
  ASSERT_EQ(content(b_), content(a_));
  const auto ids_a = identifiers(a_);
  const auto ids_b = identifiers(b_);
  const std::int64_t five = kJan2024 + 5 * 3600, nine = kJan2024 + 9 * 3600;

  store::UndoHistory history_a, history_b;
  correct(b_, history_b, five, 30.5);
  ok(b_);
  ok(a_);
  EXPECT_EQ(identifiers(a_), ids_a) << "A keeps the identifiers of the month it received";
  EXPECT_EQ(corrections(a_), std::vector<std::string>{std::to_string(five) + "|30.5"});

  correct(a_, history_a, nine, -12);
  ok(a_);
  ok(b_);
  EXPECT_EQ(identifiers(b_), ids_b) << "B keeps the identifiers of the month it received";
  const std::vector<std::string> both{std::to_string(five) + "|30.5", std::to_string(nine) + "|-12.0"};
  for (TestStore* d : {&a_, &b_}) EXPECT_EQ(corrections(*d), both);

  // The station's values come back on both devices; the two corrections stay.
  EXPECT_EQ(fetch(a_), 2u);
  EXPECT_EQ(fetch(b_), 2u);
  for (TestStore* d : {&a_, &b_}) EXPECT_EQ(corrections(*d), both);
  ok(a_);
  ok(b_);
  EXPECT_EQ(content(a_), content(b_));

  // B's undo of its own correction still finds its reading, and the undo reaches A.
  auto undone = store::undo_last(history_b, *b_.db_);
  ASSERT_TRUE(undone.ok() && *undone);
  ok(b_);
  ok(a_);
  for (TestStore* d : {&a_, &b_}) {
    EXPECT_EQ(corrections(*d), std::vector<std::string>{both[1]});
    EXPECT_EQ(
        d->rows("SELECT temperature_celsius FROM measurements WHERE timestamp_utc = " + std::to_string(five)),
        std::vector<std::string>{"2.1"});
  }
  // 05:00 lost its mark with the undo and is an ordinary station value again, which leaves the
  // correction at 09:00 as the one kept.
  EXPECT_EQ(fetch(a_), 1u);
  EXPECT_EQ(content(a_), content(b_));
}

TEST_F(Sync, EndlessChangeListStopsWithinItsBoundAndTheNextRunResumes) {
  fill_a();
  server_.cloud().set_endless_changes(100);
  // What the run itself holds: the peak starts again here, whatever ran before in this program.
  const long start = nvs::testing::restart_peak();
  auto cut = run(a_);
  const long peak = nvs::testing::peak_above(start);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text,
            "Le serveur Cloud annonce encore des changements après " + std::to_string(kMaxChangePages) +
                " pages : ceux lus ont été appliqués. Relancez la synchronisation pour recevoir la suite et "
                "envoyer vos modifications.");
  std::size_t pages = 0;
  // Adds the comparison as 0 or 1, which counts the change pages requested.
  for (const auto& r : server_.cloud().requests()) pages += r.path.ends_with("/cloud/changes");
  EXPECT_EQ(pages, kMaxChangePages);
  EXPECT_EQ(server_requests("PUT"), 0u) << "nothing is sent before the whole list is applied";
  ASSERT_GE(peak, 0) << "the peak of resident memory cannot restart here";
  // 100 * 1024 kB is 100 MiB: memory must stay bounded however long the list is. The check above
  // comes first because a negative peak means no measurement and would pass this one.
  EXPECT_LT(peak, 100 * 1024) << "kB";
  // Each page carries 100 changes, so the position stands at 100 times the page bound. It is saved
  // although the run ended with an error, and that lets the next one resume.
  const std::string reached = std::to_string(100 * kMaxChangePages);
  EXPECT_EQ(**store::get_app_setting(*a_.db_, "cloud_last_sync_seq"), reached);

  server_.cloud().set_endless_changes(0);
  // Index of the first request of the next run. It must ask for changes from the saved position,
  // not from 0.
  const std::size_t before = server_.cloud().requests().size();
  auto next = ok(a_);
  EXPECT_EQ(next.uploaded, 5u);
  const auto requests = server_.cloud().requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ(requests[before].query, "since=" + reached);
}

}  // namespace
}  // namespace nvs::cloud
