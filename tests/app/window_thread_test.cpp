// The window's thread never waits for the store's writer, which a long import holds for seconds:
// every window command of the table runs without a wait for it, and while a write holds it, reads
// answer at once while the page's writes wait on the ordered lane, in the order they were sent.

#include <condition_variable>
#include <map>
#include <mutex>

#include "app/api_keys.h"
#include "dispatcher_fixture.h"
#include "held_writer.h"
#include "update/update_check.h"

namespace nvs::testing {
namespace {

namespace fs = std::filesystem;

// Answers gathered from any thread, in the order they came.
class Answers {
 public:
  ReplyCallback keep(std::string tag) {
    return [this, tag = std::move(tag)](Reply r) {
      std::lock_guard lock(mutex_);
      const auto* json = std::get_if<JsonAnswer>(&r);
      order_.push_back(tag);
      by_tag_[tag] = json ? Json::parse(json->text) : Json("refused");
      arrived_.notify_all();
    };
  }
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return order_.size() >= count; });
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  Json operator[](const std::string& tag) {
    std::lock_guard lock(mutex_);
    return by_tag_[tag];
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> order_;
  std::map<std::string, Json> by_tag_;
};

class WindowThread : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    // Key files go to scratch folders, never beside the build.
    static ScratchDir key_root("nvs-window-keys");
    register_api_key_data_dir(key_root.path());
    saved_cwd_ = fs::current_path();
    fs::current_path(cwd_.path());
    std::tie(project, point) = vercors_and_combe();
    auto guard = state->db.lock();
    // Made yesterday and never opened since.
    ASSERT_TRUE(
        guard
            ->exec("UPDATE projects SET created_at = created_at - 86400, last_opened_at = created_at - 86400")
            .ok());
    add_series(guard.conn(), "first", point, 2);
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    DispatcherTest::TearDown();
  }

  // Plausible arguments for every command that runs on the window's thread.
  std::map<std::string, std::string> window_calls() const {
    const std::string mapping =
        R"({"file_type":"csv","delimiter":";","skip_lines":0,"has_header":true,"datetime_column":0,
        "time_column":null,"temperature_column":1,"humidity_column":null,"pressure_column":null,
        "wind_speed_column":null,"rain_column":null,"json_records_path":null,"json_time_field":null,
        "json_temp_field":null,"json_humidity_field":null,"explanation":"date;t","confidence":0.9})";
    const std::string text = R"("date;t\n01/02/2024 10:00;12,5\n01/02/2024 10:10;12,7\n")";
    return {
        {"ai_preview_parsed", R"({"content":)" + text + R"(,"mapping":)" + mapping + "}"},
        {"apply_nvs_package", R"({"path":"/nonexistent/nivaloe.nvs"})"},
        {"build_rc5_export", R"({"reading_id":"r1","format":"csv"})"},
        {"category_options", "{}"},
        {"clear_tiles_cache", "{}"},
        {"confirmer_demarrage_maj", "{}"},
        {"consommer_apres_maj", "{}"},
        {"detect_import_format", R"({"file_name":"releve.csv","is_zip":false,"text":)" + text + "}"},
        {"get_infoclimat_quota", "{}"},
        {"get_point", R"({"point_id":)" + q(point) + "}"},
        {"get_startup_package", "{}"},
        {"get_user_name", "{}"},
        {"inspect_nvs_package", R"({"path":"/nonexistent/nivaloe.nvs"})"},
        {"list_points", R"({"project_id":)" + q(project) + "}"},
        {"list_projects", "{}"},
        {"list_rc5_ports", "{}"},
        {"list_series", R"({"point_id":)" + q(point) + "}"},
        {"open_external_url", R"({"url":"https://console.groq.com/keys"})"},
        {"open_project", R"({"project_id":)" + q(project) + "}"},
        {"open_update_download",
         R"({"url":)" + q(update::downloads_prefix(update::update_server_origin()) + "nivaloe.deb") + "}"},
        {"preview_delimited", R"({"content":)" + text + "}"},
        {"read_dropped_file", R"({"path":"/nonexistent/releve.csv"})"},
        {"rescan_rc5", "{}"},
        {"series_measurements_page", R"({"series_id":"first","offset":0,"limit":10})"},
        {"set_groq_key", R"({"key":"gsk_window1234"})"},
        {"set_infoclimat_key", R"({"key":"cle-fenetre-5678"})"},
        {"set_romma_key", R"({"key":"cle-romma-9012"})"},
    };
  }

  // Runs every window command once; answers the names of those that waited for the writer.
  std::vector<std::string> window_commands_that_wait() {
    const auto calls = window_calls();
    std::vector<std::string> waited;
    for (const auto& spec : command_table()) {
      if (spec.mode != RunMode::Window) continue;
      const auto args = calls.find(std::string(spec.name));
      if (args == calls.end()) {
        ADD_FAILURE() << spec.name << " runs on the window's thread: give it plausible arguments here";
        continue;
      }
      const auto before = store::NoWriterWait::count();
      call(args->first, args->second);
      if (store::NoWriterWait::count() != before) waited.push_back(args->first);
    }
    return waited;
  }

  ScratchDir cwd_{"nvs-window-cwd"};
  fs::path saved_cwd_;
  std::string project, point;
};

TEST_F(WindowThread, WaitsForTheWriterAreCountedOnMarkedThreadsOnly) {
  const auto start = store::NoWriterWait::count();
  {
    auto reader = state->db.read();
    const store::NoWriterWait mark;
    (void)reader->lock();
    (void)state->db.try_lock();
  }
  EXPECT_EQ(store::NoWriterWait::count(), start);
  {
    const store::NoWriterWait mark;
    (void)state->db.lock();
    std::lock_guard history(state->history.mutex);
  }
  EXPECT_EQ(store::NoWriterWait::count(), start + 2);
  (void)state->db.lock();
  EXPECT_EQ(store::NoWriterWait::count(), start + 2);
}

TEST_F(WindowThread, NoWindowCommandWaitsForTheWriter) {
  EXPECT_EQ(window_commands_that_wait(), std::vector<std::string>{});
  // Again while a write holds the writer: had one waited, it would never have answered.
  if (HasFailure()) return;
  HeldWriter held(state->db, "held", point, 1000);
  EXPECT_EQ(window_commands_that_wait(), std::vector<std::string>{});
}

// A user goes on while an import holds the writer: opens the project, reads its points and
// settings, adds a point, renames it, turns an option on then off, and asks how many
// measurements the project holds before deleting it.
TEST_F(WindowThread, ReadsAnswerWhileWritesWaitForTheWriterInTheirOrder) {
  auto held = std::make_unique<HeldWriter>(state->db, "held", point, 1000);
  Answers writes;
  dispatcher->invoke("create_point",
                     R"({"payload":{"project_id":)" + q(project) +
                         R"(,"name":"Adret","latitude":44.8,"longitude":5.3,"category":"Versants"}})",
                     writes.keep("create_point"));
  dispatcher->invoke("set_user_name", R"({"name":"Camille"})", writes.keep("set_user_name"));
  dispatcher->invoke("set_romma_live_auto", R"({"enabled":true})", writes.keep("romma on"));
  dispatcher->invoke("set_romma_live_auto", R"({"enabled":false})", writes.keep("romma off"));
  dispatcher->invoke("update_point",
                     R"({"point_id":)" + q(point) + R"(,"payload":{"project_id":)" + q(project) +
                         R"(,"name":"Combe d'Ire","latitude":44.9,"longitude":5.4,"category":"Cat1"}})",
                     writes.keep("update_point"));
  dispatcher->invoke("project_measurement_count", R"({"project_id":)" + q(project) + "}",
                     writes.keep("count"));

  // The reads answer with the state before the write, the writes still waiting.
  const Json opened = ok("open_project", R"({"project_id":)" + q(project) + "}");
  EXPECT_EQ(opened["name"], "Vercors");
  EXPECT_TRUE(opened["previous_opened_at"].is_null());
  const Json points = ok("list_points", R"({"project_id":)" + q(project) + "}");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["name"], "Combe");
  EXPECT_EQ(ok("list_series", R"({"point_id":)" + q(point) + "}").size(), 1u);
  EXPECT_TRUE(ok("get_user_name").is_null());
  EXPECT_EQ(ok("romma_settings")["auto_refresh"], false);
  EXPECT_TRUE(ok("agent_settings")["user_name"].is_null());
  EXPECT_EQ(ok("update_settings")["channel"], "stable");
  EXPECT_EQ(ok("undo_status")["annuler"], nullptr);
  EXPECT_TRUE(writes.order().empty());

  held->release();
  writes.wait_for(6);
  EXPECT_EQ(writes.order(), (std::vector<std::string>{"create_point", "set_user_name", "romma on",
                                                      "romma off", "update_point", "count"}));
  EXPECT_EQ(writes["create_point"]["name"], "Adret");
  EXPECT_EQ(writes["set_user_name"], "Camille");
  EXPECT_EQ(writes["romma off"]["auto_refresh"], false);
  EXPECT_EQ(writes["update_point"]["name"], "Combe d'Ire");
  // Counted after the write it waited for: its rows are there.
  EXPECT_EQ(writes["count"]["count"], 1002);

  // Everything is kept, the last of two settings written last, the opening recorded (behind the
  // writes on the lane, as is this count).
  EXPECT_EQ(ok("project_measurement_count", R"({"project_id":)" + q(project) + "}")["count"], 1002);
  EXPECT_EQ(ok("list_points", R"({"project_id":)" + q(project) + "}").size(), 2u);
  EXPECT_EQ(ok("get_user_name"), "Camille");
  EXPECT_EQ(ok("romma_settings")["auto_refresh"], false);
  EXPECT_EQ(ok("list_series", R"({"point_id":)" + q(point) + "}").size(), 2u);
  const Json listed = ok("list_projects");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["last_opened_at"], opened["last_opened_at"]);
  EXPECT_EQ(ok("open_project", R"({"project_id":)" + q(project) + "}")["previous_opened_at"],
            opened["last_opened_at"]);
}

}  // namespace
}  // namespace nvs::testing
