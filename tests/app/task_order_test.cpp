// The task runtime, and the order of answers: tasks in any order, ordered commands in arrival order.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numeric>

#include "dispatcher_fixture.h"
#include "fakes/fake_ign.h"

namespace nvs::testing {
namespace {

// Waits until `count` parties have arrived.
class Rendezvous {
 public:
  // The count must equal the number of callers: with 10, the first nine block and the tenth brings
  // left_ to 0 and frees them all.
  explicit Rendezvous(int count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(m_);
    if (--left_ <= 0) cv_.notify_all();
    // The predicate lets the last arrival pass without sleeping, and sends a thread that wakes
    // early back to waiting.
    cv_.wait(lock, [&] { return left_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
};

TEST(TaskRuntime, BlockingPoolGrowsWhileItsThreadsWait) {
  std::atomic<int> done{0};
  {
    TaskRuntime runtime(2, 16);
    // Ten blocking jobs that can only finish together: they need ten threads at once.
    auto meet = std::make_shared<Rendezvous>(10);
    for (int i = 0; i < 10; ++i)
      runtime.spawn_blocking([meet, &done] {
        meet->arrive_and_wait();
        ++done;
      });
    // Worker tasks keep running meanwhile.
    std::promise<void> worker_ran;
    runtime.spawn([&] { worker_ran.set_value(); });
    // This get() returns only if a worker task can run while blocking jobs may still be held at
    // the rendezvous.
    worker_ran.get_future().get();
    EXPECT_GE(runtime.blocking_thread_count(), 10u);
  }
  // Leaving the scope destroys the runtime, so by this read its destructor must have let all ten
  // jobs finish.
  EXPECT_EQ(done.load(), 10);
}

TEST(TaskRuntime, DestructionRunsQueuedTasks) {
  std::atomic<int> ran{0};
  // A plain vector is enough here because ordered tasks never overlap, whereas ran is atomic since
  // its tasks may run on several threads.
  std::vector<int> lane;
  {
    TaskRuntime runtime(1, 1);
    for (int i = 0; i < 50; ++i) runtime.spawn([&] { ++ran; });
    for (int i = 0; i < 5; ++i) runtime.spawn_blocking([&] { ++ran; });
    // i is captured by value because the loop moves on before a queued task may run.
    for (int i = 0; i < 20; ++i) runtime.spawn_ordered([&lane, i] { lane.push_back(i); });
  }
  // 50 spawned plus 5 blocking tasks; the 20 ordered ones write to lane instead.
  EXPECT_EQ(ran.load(), 55);
  // The lane ran its tasks one at a time, in the order queued.
  std::vector<int> queued(20);
  std::iota(queued.begin(), queued.end(), 0);
  EXPECT_EQ(lane, queued);
}

TEST_F(DispatcherTest, SlowTasksMayAnswerOutOfOrderWhileOrderedCommandsKeepTheirs) {
  fakes::FakeIgn fake;
  ::setenv("NVS_IGN_BASE_URL", fake.base_url().c_str(), 1);
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
  fake.set_responder([&](const fakes::FakeRequest& req) {
    // Only the request for latitude 1 waits at the gate; latitude 2 is answered 200 at once.
    if (req.query.find("lat=1.000000") != std::string::npos) {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait(lock, [&] { return gate_open; });
    }
    return fakes::FakeReply{200,
                            R"({"elevations":[)" +
                                std::string(req.query.find("lat=1.") != std::string::npos ? "100" : "200") +
                                "]}",
                            "application/json"};
  });

  std::mutex order_mutex;
  std::vector<std::string> order;
  std::promise<void> first_done, second_done, w1_done, w2_done;
  auto record = [&](std::string tag, std::promise<void>* done) {
    // tag and done are copied because record's parameters are gone when the reply comes. The
    // promise is set after the entry is stored, so a returned get() means the entry is in order.
    return [&, tag, done](Reply r) {
      {
        std::lock_guard lock(order_mutex);
        order.push_back(tag + "=" +
                        (std::holds_alternative<JsonAnswer>(r) ? std::get<JsonAnswer>(r).text : "?"));
      }
      if (done) done->set_value();
    };
  };
  dispatcher->invoke("ign_altitude", R"({"latitude":1,"longitude":5})", record("slow", &first_done));
  dispatcher->invoke("ign_altitude", R"({"latitude":2,"longitude":5})", record("fast", &second_done));
  dispatcher->invoke("create_project", R"({"name":"A"})", record("w1", &w1_done));
  dispatcher->invoke("create_project", R"({"name":"B"})", record("w2", &w2_done));
  // These three answers must arrive while the gate is still shut, which forces "slow" to be last
  // whatever the thread timing.
  second_done.get_future().get();
  w1_done.get_future().get();
  w2_done.get_future().get();
  {
    // Changing the flag under the mutex keeps the responder from missing the notification between
    // its check and its sleep.
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  first_done.get_future().get();
  ::unsetenv("NVS_IGN_BASE_URL");

  std::lock_guard lock(order_mutex);
  ASSERT_EQ(order.size(), 4u);
  // Gives the position of the entry starting with prefix, so a smaller result means an earlier
  // answer.
  auto at = [&](const std::string& prefix) {
    return std::find_if(order.begin(), order.end(),
                        [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }) -
           order.begin();
  };
  // The task called first answered last; the ordered commands kept their order.
  EXPECT_LT(at("fast="), at("slow="));
  EXPECT_LT(at("w1="), at("w2="));
  EXPECT_EQ(order[at("fast=")], "fast=200.0");
  EXPECT_EQ(order[at("slow=")], "slow=100.0");
  EXPECT_NE(order[at("w1=")].find("\"A\""), std::string::npos);
  EXPECT_NE(order[at("w2=")].find("\"B\""), std::string::npos);
}

}  // namespace
}  // namespace nvs::testing
