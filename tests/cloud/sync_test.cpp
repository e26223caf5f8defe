#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "cloud/account.h"
#include "cloud/documents.h"
#include "cloud/month_packet.h"
#include "cloud/record_keys.h"
#include "cloud/sealed.h"
#include "cloud/sync.h"
#include "cloud_test_util.h"
#include "fakes/fake_cloud.h"
#include "store/queries.h"
#include "store/settings.h"
#include "store/undo.h"

namespace nvs::cloud {
namespace {

using testing::TestStore;

constexpr std::int64_t kJan2024 = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr std::int64_t kFeb2024 = 1706745600;  // 2024-02-01 00:00:00 UTC

// Two devices of one account against one fake cloud server.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = register_account(*a_.db_, a_.protector_, server_.api_base(), "alice", "motdepasse", "invitation-test");
    ASSERT_TRUE(reg.ok()) << reg.error().display();
    auto log = login_account(*b_.db_, b_.protector_, server_.api_base(), "alice", "motdepasse");
    ASSERT_TRUE(log.ok()) << log.error().display();
  }

  Result<SyncOutcome, CloudError> run(TestStore& device, const ProgressEmitter& progress = {}) {
    return run_cloud_sync(*device.db_, device.protector_, server_.api_base(), progress);
  }

  SyncOutcome ok(TestStore& device, const ProgressEmitter& progress = {}) {
    auto out = run(device, progress);
    EXPECT_TRUE(out.ok()) << (out ? "" : out.error().display());
    return out ? *out : SyncOutcome{};
  }

  // Device A holds project p1, point pt1 and series s1 with rows in January and February 2024.
  void fill_a() {
    a_.add_series({TestStore::row("s1", kJan2024 + 600, 1.5), TestStore::row("s1", kJan2024 + 1200, -2.25),
                   TestStore::row("s1", kFeb2024 + 600, 3.0)});
  }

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

  std::size_t server_requests(const std::string& method) {
    std::size_t n = 0;
    for (const auto& r : server_.cloud().requests())
      if (r.method == method && r.path.find("/cloud/records/") != std::string::npos) ++n;
    return n;
  }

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

  for (TestStore* d : {&a_, &b_}) {
    std::vector<CloudProgress> events;
    auto quiet = ok(*d, [&](const CloudProgress& p) { events.push_back(p); });
    EXPECT_EQ(quiet.uploaded, 0u);
    EXPECT_EQ(quiet.downloaded, 0u);
    EXPECT_EQ(quiet.deleted, 0u);
    EXPECT_EQ(quiet.details, (std::vector<std::string>{"0 élément(s) envoyé(s)", "0 élément(s) reçu(s)"}));
    ASSERT_EQ(events.size(), 1u) << "one verification per point, nothing else";
    EXPECT_EQ(to_json(events[0]).dump(),
              R"({"phase":"verification","projet":"Combe","label":"Station « Doline »","done":1,"total":1})");
  }
}

TEST_F(Sync, EmptiedMonthAndDeletedPointReachTheOtherDevice) {
  fill_a();
  ok(a_);
  ok(b_);

  ASSERT_TRUE(store::delete_measurements_between(*a_.db_, "s1", kFeb2024, kFeb2024 + 86400).ok());
  auto emptied = ok(a_);
  EXPECT_EQ(emptied.deleted, 1u) << "the February record";
  ok(b_);
  EXPECT_EQ(b_.rows("SELECT timestamp_utc FROM measurements ORDER BY timestamp_utc"),
            (std::vector<std::string>{std::to_string(kJan2024 + 600), std::to_string(kJan2024 + 1200)}));

  ASSERT_TRUE(store::delete_point_row(*a_.db_, "pt1").ok());
  auto gone = ok(a_);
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
  ok(a_);
  const std::vector<std::string> expected{"pt1|p1|Doline haute|45.2|5.5"};
  EXPECT_EQ(a_.rows("SELECT id, project_id, name, latitude, longitude FROM points"), expected);
  EXPECT_EQ(b_.rows("SELECT id, project_id, name, latitude, longitude FROM points"), expected);
}

TEST_F(Sync, FailedLocalListingDeletesNothingOnTheServer) {
  fill_a();
  ok(a_);
  {
    auto g = a_.db_->lock();
    ASSERT_TRUE(g->exec("ALTER TABLE series_months RENAME TO series_months_cachee").ok());
  }
  const std::size_t deletes_before = server_requests("DELETE");
  auto out = ok(a_);
  EXPECT_EQ(server_requests("DELETE"), deletes_before);
  EXPECT_EQ(out.deleted, 0u);
  ASSERT_EQ(out.details.size(), 3u);
  EXPECT_EQ(out.details[0], "Suppressions sur le serveur reportées : inventaire local incomplet");
  for (const auto& [key, rec] : server_.cloud().records("alice")) EXPECT_FALSE(rec.deleted) << key;
  {
    auto g = a_.db_->lock();
    ASSERT_TRUE(g->exec("ALTER TABLE series_months_cachee RENAME TO series_months").ok());
  }
  EXPECT_EQ(ok(a_).deleted, 0u);
}

TEST_F(Sync, FailedChangeListingEndsTheRunBeforeAnyWrite) {
  fill_a();
  ok(a_);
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
  EXPECT_EQ(server_.cloud().requests().size(), before + 1) << "only the change list was asked for";
  for (const auto& [key, rec] : server_.cloud().records("alice")) EXPECT_FALSE(rec.deleted) << key;
}

TEST_F(Sync, ChangeWrittenByAThirdClientDuringARunIsAppliedNextRun) {
  fill_a();
  const std::string key = data_key(a_);
  SyncedProject other{"p9", "Vallon", 1700000000, 1700000500};
  auto sealed = seal_record(key, *serialize_synced_project(other));
  ASSERT_TRUE(sealed.ok());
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
  auto note = [&](int which) {
    std::lock_guard lock(mutex);
    order.push_back(which);
  };
  std::thread second;
  Result<SyncOutcome, CloudError> second_out = err(CloudError::internal("pas lancé"));
  auto first = ok(a_, [&](const CloudProgress&) {
    note(1);
    if (!second.joinable()) {
      second = std::thread([&] { second_out = run(a_, [&](const CloudProgress&) { note(2); }); });
    }
  });
  ASSERT_TRUE(second.joinable());
  second.join();
  EXPECT_EQ(first.uploaded, 5u);
  ASSERT_TRUE(second_out.ok());
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), 2);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "the second run began before the first ended";
  EXPECT_EQ(second_out->uploaded, 0u);
  EXPECT_EQ(second_out->downloaded, 0u);
  EXPECT_EQ(server_requests("PUT"), 5u);
}

TEST_F(Sync, PreconditionsEndTheRunWithTheirMessage) {
  TestStore none;
  auto out = run(none);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "Aucun compte Cloud configuré. Connectez-vous d'abord.");

  ASSERT_TRUE(store::set_app_setting(*a_.db_, "cloud_data_key", "pas du base64 !").ok());
  out = run(a_);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "Clé locale corrompue.");
}

TEST(SyncRules, ProjectExclusion) {
  TestStore d;
  d.add_project("p1");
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
  EXPECT_EQ(month_job_label("Combe", 202402), "« Combe », février 2024");
  EXPECT_EQ(month_job_label("Col", 199912), "« Col », décembre 1999");
}

TEST_F(Sync, LeftOutProjectUploadsNothingAndSaysSo) {
  fill_a();
  ASSERT_TRUE(store::set_app_setting(*a_.db_, "cloud_exclude:p1", "1").ok());
  auto out = ok(a_);
  EXPECT_EQ(out.uploaded, 0u);
  EXPECT_EQ(out.details.front(), "Projet « Combe » non synchronisé (3 mesures)");
}

}  // namespace
}  // namespace nvs::cloud
