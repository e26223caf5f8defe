/*
 * Three pools share one work loop and differ only in when they add threads: at construction, on
 * demand up to a limit, or once for the ordered lane. Each pool's mutex guards its queue, thread
 * list and idle count, and no task runs while that mutex is held.
 */
#include "app/task_runtime.h"

namespace nvs {

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t max_blocking)
    : max_blocking_(max_blocking == 0 ? 1 : max_blocking) {
  if (workers == 0) workers = 1;
  std::lock_guard lock(workers_.mutex);
  for (std::size_t i = 0; i < workers; ++i) workers_.threads.emplace_back([this] { work_loop(workers_); });
}

TaskRuntime::~TaskRuntime() {
  for (Pool* pool : {&workers_, &blocking_, &ordered_}) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(pool->mutex);
      pool->stopping = true;
    }
    pool->wake.notify_all();
    // Blocking work may still spawn more blocking threads while we join: collect until none left.
    for (;;) {
      {
        std::lock_guard lock(pool->mutex);
        if (pool->threads.empty()) break;
        threads.swap(pool->threads);
      }
      // Joined outside the lock, because a worker needs the mutex to see the stop and leave.
      for (auto& t : threads) t.join();
      threads.clear();
    }
  }
}

void TaskRuntime::work_loop(Pool& pool) {
  std::unique_lock lock(pool.mutex);
  for (;;) {
    ++pool.idle;
    pool.wake.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
    --pool.idle;
    // A stop alone does not end a thread: while tasks remain, it keeps taking them.
    if (pool.queue.empty()) return;  // stopping and drained
    Task task = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    task();
    // Destroys the closure before locking again, so that a captured object's destructor can queue
    // a task without deadlocking.
    task = nullptr;
    lock.lock();
  }
}

void TaskRuntime::spawn(Task task) {
  {
    std::lock_guard lock(workers_.mutex);
    workers_.queue.push_back(std::move(task));
  }
  workers_.wake.notify_one();
}

void TaskRuntime::spawn_blocking(Task task) {
  {
    std::lock_guard lock(blocking_.mutex);
    blocking_.queue.push_back(std::move(task));
    // Idle is compared with the queue length, not with zero, because a notified thread counts as
    // idle until it wakes. With one idle thread and two tasks queued, 1 < 2 starts another.
    if (blocking_.idle < blocking_.queue.size() && blocking_.threads.size() < max_blocking_)
      blocking_.threads.emplace_back([this] { work_loop(blocking_); });
  }
  blocking_.wake.notify_one();
}

void TaskRuntime::spawn_ordered(Task task) {
  {
    std::lock_guard lock(ordered_.mutex);
    ordered_.queue.push_back(std::move(task));
    if (ordered_.threads.empty() && !ordered_.stopping)
      ordered_.threads.emplace_back([this] { work_loop(ordered_); });
  }
  ordered_.wake.notify_one();
}

std::size_t TaskRuntime::blocking_thread_count() const {
  std::lock_guard lock(blocking_.mutex);
  return blocking_.threads.size();
}

}  // namespace nvs
