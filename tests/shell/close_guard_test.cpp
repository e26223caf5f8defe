// Closing the window while writes run: asked first, "Annuler" keeps the window, waiting closes it
// once the writes have ended.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/close_guard.h"

namespace nvs::shell {
namespace {

struct World {
  std::optional<std::string> running;
  std::vector<std::string> questions;
  std::function<void(bool)> pending;  // the answer of the question on screen
  CloseGuard guard{[this] { return running; }};
  bool request() {
    return guard.request([this](const std::string& q, std::function<void(bool)> answer) {
      questions.push_back(q);
      pending = std::move(answer);
    });
  }
  void answer(bool wait) {
    auto a = std::move(pending);
    pending = nullptr;
    a(wait);
  }
};

TEST(CloseGuard, IdleClosesAtOnceWithoutAQuestion) {
  World w;
  EXPECT_TRUE(w.request());
  EXPECT_TRUE(w.questions.empty());
  EXPECT_FALSE(w.guard.ready_to_close());
}

TEST(CloseGuard, AnsweredAnnulerKeepsTheWindowEvenAfterTheWriteEnds) {
  World w;
  w.running = "Un import est en cours…";
  EXPECT_FALSE(w.request());
  ASSERT_EQ(w.questions, std::vector<std::string>{"Un import est en cours…"});
  EXPECT_FALSE(w.request());  // a second click while the question shows asks nothing more
  EXPECT_EQ(w.questions.size(), 1u);
  w.answer(false);
  EXPECT_FALSE(w.guard.waiting());
  w.running.reset();
  EXPECT_FALSE(w.guard.ready_to_close());
  // Asked again later, with nothing running, it closes.
  EXPECT_TRUE(w.request());
}

TEST(CloseGuard, WaitingClosesOnceEveryWriteHasEnded) {
  World w;
  w.running = "Un import est en cours…";
  EXPECT_FALSE(w.request());
  w.answer(true);
  EXPECT_TRUE(w.guard.waiting());
  EXPECT_FALSE(w.guard.ready_to_close());
  // Another write begins before the first ends: still waiting.
  w.running = "Une modification des données est en cours…";
  EXPECT_FALSE(w.guard.ready_to_close());
  w.running.reset();
  EXPECT_TRUE(w.guard.ready_to_close());
  EXPECT_FALSE(w.guard.waiting());
}

TEST(CloseGuard, ClosingAgainWhileWaitingAsksAgainAndAnnulerStopsTheWait) {
  World w;
  w.running = "Un import est en cours…";
  w.request();
  w.answer(true);
  EXPECT_FALSE(w.request());
  EXPECT_EQ(w.questions.size(), 2u);
  EXPECT_FALSE(w.guard.ready_to_close());  // no closing while the question shows
  w.answer(false);
  w.running.reset();
  EXPECT_FALSE(w.guard.ready_to_close());
}

}  // namespace
}  // namespace nvs::shell
