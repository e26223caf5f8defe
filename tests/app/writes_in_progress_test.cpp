// The writes counted while they run, and the question they give to a closing window.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "app/writes_in_progress.h"
#include "dispatcher_fixture.h"
#include "shell/close_guard.h"

namespace nvs::testing {
namespace {

TEST(WritesInProgress, KindsOfCommands) {
  const std::pair<const char*, std::optional<WriteKind>> cases[] = {
      {"import_elitech", WriteKind::Import},     {"import_manual_entry", WriteKind::Import},
      {"share_import", WriteKind::Import},       {"fetch_infoclimat", WriteKind::Fetch},
      {"undo_last", WriteKind::Edit},            {"delete_measurements_range", WriteKind::Edit},
      {"recalibrate_series", WriteKind::Edit},   {"cross_analysis", std::nullopt},
      {"series_stats", std::nullopt},            {"get_tile", std::nullopt},
      {"reset_rc5", WriteKind::Logger},          {"stop_rc5", WriteKind::Logger},
      {"share_create", WriteKind::Server},       {"cloud_logout", WriteKind::Server},
      {"extension_install", WriteKind::Extension}, {"download_tile_area", WriteKind::Fetch},
      {"save_export_file", WriteKind::File},     {"read_rc5", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(write_kind_of(name), kind) << name;
}

// Every command of the table that runs off the window's thread is either counted as a write or known to
// write nothing lasting: a new command has to be placed on one side.
TEST(WritesInProgress, EveryTaskCommandIsPlaced) {
  const std::set<std::string_view> reads_only = {
      "agent_analyze",      "agent_settings",       "ai_analyze_file",       "ai_analyze_vision",
      "analyze_elitech",    "analyze_elitech_xlsx", "analyze_infoclimat",    "analyze_romma",
      "build_export",       "check_rc5_clock",      "cloud_project_prefs",   "cloud_status",
      "cross_analysis",     "cross_monthly",        "extensions_catalogue",  "get_relais_config_status",
      "get_ssh_relay_status", "get_tile",           "identify_rc5",          "ign_altitude",
      "infoclimat_settings", "list_extensions",     "list_project_imports",  "pick_ssh_key_file",
      "quota_partage",      "read_rc5",             "romma_settings",        "series_gaps",
      "series_stats",       "share_list_issued",    "share_preview",         "test_ssh_relay_connection",
      "tiles_cache_info",   "update_settings",      "appareil_identite",     "project_measurement_count",
      "undo_status",
  };
  for (const auto& spec : command_table()) {
    if (spec.mode == RunMode::Window) continue;
    EXPECT_NE(write_kind_of(spec.name).has_value(), reads_only.count(spec.name) == 1) << spec.name;
  }
}

TEST(WritesInProgress, QuestionWhileAnyHoldLives) {
  WritesInProgress writes;
  EXPECT_FALSE(writes.closing_question());
  auto edit = writes.start(WriteKind::Edit);
  {
    auto import = writes.start(WriteKind::Import);
    auto second = writes.start(WriteKind::Import);
    ASSERT_TRUE(writes.closing_question());
    EXPECT_EQ(writes.closing_question()->rfind("Un import est en cours…", 0), 0u);
  }
  EXPECT_EQ(writes.closing_question()->rfind("Une modification des données est en cours…", 0), 0u);
  edit.reset();
  EXPECT_FALSE(writes.closing_question());
}

// A command dispatched to the task runtime counts until its answer has been given.
class DispatchedWrites : public DispatcherTest {};

TEST_F(DispatchedWrites, CountedUntilAnswered) {
  std::promise<std::optional<std::string>> during;
  std::promise<void> done;
  dispatcher->invoke("undo_last", "{}", [&](Reply) {
    during.set_value(state->writes.closing_question());
    done.set_value();
  });
  const auto asked = during.get_future().get();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->rfind("Une modification des données est en cours…", 0), 0u);
  done.get_future().get();
  // Released right after the answer, on the task's thread.
  for (int i = 0; i < 100000 && state->writes.closing_question(); ++i) std::this_thread::yield();
  EXPECT_FALSE(state->writes.closing_question());
}

// Closing while a logger reset runs: asked first, "Annuler" keeps the window, then waiting closes it
// once the command has answered.
TEST_F(DispatchedWrites, ClosingDuringALoggerResetAsksAndWaits) {
  std::optional<std::string> question;
  std::function<void(bool)> answer;
  shell::CloseGuard guard([this] { return state->writes.closing_question(); });
  auto ask = [&](const std::string& q, std::function<void(bool)> a) {
    question = q;
    answer = std::move(a);
  };
  std::promise<std::vector<bool>> during;
  dispatcher->invoke("reset_rc5", R"({"confirmation":"non"})", [&](Reply) {
    std::vector<bool> seen;
    seen.push_back(guard.request(ask));  // asked instead of closing
    answer(false);                       // "Annuler"
    seen.push_back(guard.waiting());
    seen.push_back(guard.request(ask));  // asked again
    answer(true);                        // wait, then close
    seen.push_back(guard.ready_to_close());
    during.set_value(seen);
  });
  EXPECT_EQ(during.get_future().get(), (std::vector<bool>{false, false, false, false}));
  ASSERT_TRUE(question);
  EXPECT_EQ(question->rfind("Une opération sur l'enregistreur RC-5 est en cours…", 0), 0u);
  EXPECT_TRUE(guard.waiting());
  // The hold ends right after the answer, on the task's thread.
  bool closed = false;
  for (int i = 0; i < 100000 && !closed; ++i) {
    closed = guard.ready_to_close();
    if (!closed) std::this_thread::yield();
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace nvs::testing
