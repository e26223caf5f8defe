// The writes counted while they run, and the question they give to a closing window.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/writes_in_progress.h"
#include "dispatcher_fixture.h"

namespace nvs::testing {
namespace {

TEST(WritesInProgress, KindsOfCommands) {
  const std::pair<const char*, std::optional<WriteKind>> cases[] = {
      {"import_elitech", WriteKind::Import},     {"import_manual_entry", WriteKind::Import},
      {"share_import", WriteKind::Import},       {"fetch_infoclimat", WriteKind::Fetch},
      {"undo_last", WriteKind::Edit},            {"delete_measurements_range", WriteKind::Edit},
      {"recalibrate_series", WriteKind::Edit},   {"cross_analysis", std::nullopt},
      {"series_stats", std::nullopt},            {"get_tile", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(write_kind_of(name), kind) << name;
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

}  // namespace
}  // namespace nvs::testing
