#pragma once
// The asynchronous task runtime of the commands: a fixed pool of worker threads for short tasks,
// a blocking pool that grows a thread whenever every one of its threads is busy, for work that
// waits on the network, a port or the disk, and an ordered lane, one thread that runs its tasks one
// at a time in the order queued. Tasks are detached: nobody waits for them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nvs {

using Task = std::function<void()>;

class TaskRuntime {
 public:
  // `workers` threads (at least 1) start at once; the blocking pool starts empty and keeps at most
  // `max_blocking` threads (further work waits in its queue).
  explicit TaskRuntime(std::size_t workers = 4, std::size_t max_blocking = 64);
  // Runs every queued task, then joins all threads. The application never destroys its runtime
  // (the process ends with _exit); tests do.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues a task on the worker pool.
  void spawn(Task task);
  // Queues blocking work on the blocking pool; a new thread starts when none is idle.
  void spawn_blocking(Task task);
  // Queues a task on the ordered lane, behind every task queued there before.
  void spawn_ordered(Task task);

  std::size_t blocking_thread_count() const;

 private:
  struct Pool {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void work_loop(Pool& pool);

  Pool workers_;
  Pool blocking_;
  Pool ordered_;  // one thread at most, started by the first task
  std::size_t max_blocking_;
};

}  // namespace nvs
