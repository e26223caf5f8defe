#pragma once
// A dispatcher over a fresh database in a scratch folder, with helpers that call a command and
// wait for its one answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "app/dispatcher.h"
#include "app/task_runtime.h"
#include "store/schema.h"
#include "store/store_test_util.h"
#include "support/dispatcher_call.h"
#include "support/sandbox.h"

namespace nvs::testing {

// A text as a JSON string.
inline std::string q(const std::string& s) { return Json(s).dump(); }

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = store::open_store(dir.path() / "data", "nivaloe.sqlite3");
    ASSERT_TRUE(conn.ok());
    state = std::make_shared<AppState>(std::move(*conn));
    state->tiles_cache_dir = dir.path() / "data" / "tiles_cache";
    state->rc5_watch.value = Rc5WatchFlags{};
    host = std::make_shared<ExtensionHost>();
    ctx = CommandContext{state, host, std::make_shared<NullEventSink>(), &runtime,
                         [this](const std::string& url) -> Result<void, std::string> {
                           opened.push_back(url);
                           if (opener_fails) return err(std::string("aucun navigateur"));
                           return {};
                         }};
    dispatcher = std::make_unique<Dispatcher>(ctx);
  }

  // Sends one call and waits for its answer.
  Reply call(const std::string& name, const std::string& args = "{}") {
    return wait_for_reply(*dispatcher, name, args);
  }

  // The JSON value of a successful answer (fails the test otherwise).
  Json ok(const std::string& name, const std::string& args = "{}") {
    Reply r = call(name, args);
    if (const auto* rej = std::get_if<Rejection>(&r)) {
      ADD_FAILURE() << name << " rejected: " << rej->value.dump();
      return nullptr;
    }
    const auto* json = std::get_if<JsonAnswer>(&r);
    if (!json) {
      ADD_FAILURE() << name << " answered raw bytes";
      return nullptr;
    }
    return Json::parse(json->text);
  }

  // A project "Vercors" holding one point "Combe": their identifiers.
  std::pair<std::string, std::string> vercors_and_combe() {
    const std::string project = ok("create_project", R"({"name":"Vercors"})")["id"];
    const std::string point = ok(
        "create_point", R"({"payload":{"project_id":)" + q(project) +
                            R"(,"name":"Combe","latitude":44.9,"longitude":5.4,"category":"Cat1"}})")["id"];
    return {project, point};
  }

  // The rejection text (empty and a test failure when the call succeeded).
  std::string refused(const std::string& name, const std::string& args = "{}") {
    return refusal_text(name, call(name, args));
  }

  store::Conn& raw_conn() { return db_guard_.emplace(state->db.lock()).conn(); }
  void release_conn() { db_guard_.reset(); }

  // First column of the first row as text ("NULL" for NULL), the store released afterwards.
  std::string scalar_sql(const std::string& text) {
    std::string out = store::testing::scalar(raw_conn(), text);
    release_conn();
    return out;
  }

  ScratchDir dir;
  TaskRuntime runtime{4, 16};
  std::shared_ptr<AppState> state;
  std::shared_ptr<ExtensionHost> host;
  CommandContext ctx;
  std::unique_ptr<Dispatcher> dispatcher;
  std::vector<std::string> opened;
  bool opener_fails = false;

 private:
  std::optional<store::DbGuard> db_guard_;
};

}  // namespace nvs::testing
