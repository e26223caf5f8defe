/*
 * Runs an HTTP server on a background thread that answers GET and POST on any path from a queue of
 * replies, and from a responder function while that queue is empty. The handler, the server thread
 * and the public methods share one State, whose mutex guards the queue, the responder, the request
 * log and the stop flag. Stopping wakes handlers that are waiting out a delay before the thread is
 * joined.
 */
#include "fakes/fake_ign.h"

#include <httplib.h>

#include <condition_variable>
#include <stdexcept>

namespace nvs::fakes {

struct FakeIgn::State {
  httplib::Server server;
  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::deque<FakeReply> queued;
  Responder responder;
  std::vector<FakeRequest> requests;
};

std::string FakeIgn::default_tile_body(const FakeRequest& request) {
  // The space after \xE0 ends the escape; a hex digit placed there would be read as part of it.
  return std::string("\xFF\xD8\xFF\xE0 tile ") + request.query;
}

FakeIgn::FakeIgn() : state_(std::make_shared<State>()) {
  state_->responder = [](const FakeRequest& r) {
    FakeReply reply;
    reply.body = default_tile_body(r);
    return reply;
  };
  auto state = state_;
  // Each kept-alive connection holds a worker: enough of them for the parallel tests.
  state->server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  state->server.set_keep_alive_max_count(1000);
  state->server.set_tcp_nodelay(true);  // no 40 ms Nagle stall between headers and body
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    FakeRequest seen;
    seen.method = req.method;
    seen.path = req.path;
    // The query is cut from the raw target, so escapes stay undecoded: "/t?a=%20" gives "a=%20".
    auto q = req.target.find('?');
    if (q != std::string::npos) seen.query = req.target.substr(q + 1);
    seen.user_agent = req.get_header_value("User-Agent");
    seen.remote_port = req.remote_port;

    FakeReply reply;
    {
      std::unique_lock lock(state->mutex);
      state->requests.push_back(seen);
      if (!state->queued.empty()) {
        reply = std::move(state->queued.front());
        state->queued.pop_front();
      } else {
        // The responder is copied and called with the mutex released, so a slow one doesn't hold
        // up other requests and one that calls requests() doesn't deadlock.
        Responder responder = state->responder;
        lock.unlock();
        reply = responder(seen);
      }
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(state->mutex);
      // Waiting releases the mutex, and the predicate ignores spurious wakeups, so the delay ends
      // early only on stop.
      state->stopping_cv.wait_for(lock, reply.delay, [&] { return state->stopping; });
    }
    res.status = reply.status;
    if (reply.body_stall.count() > 0) {
      auto body = std::make_shared<std::string>(reply.body);
      auto pause = reply.body_stall;
      res.set_chunked_content_provider(reply.content_type, [state, body, pause](size_t offset, httplib::DataSink& sink) {
        const size_t half = body->size() / 2;
        // The provider is called again until done() is signalled. With 5 bytes, the first call
        // sends 2, and the second arrives with offset 2, pauses, then sends the other 3. A
        // one-byte body has a half of 0, so it goes out whole after the pause.
        if (offset == 0 && half > 0) return sink.write(body->data(), half);
        {
          std::unique_lock lock(state->mutex);
          state->stopping_cv.wait_for(lock, pause, [&] { return state->stopping; });
        }
        sink.write(body->data() + offset, body->size() - offset);
        sink.done();
        return true;
      });
      return;
    }
    res.set_content(reply.body, reply.content_type.c_str());
  };
  state->server.Get(".*", handler);
  state->server.Post(".*", handler);
  // Binding before the thread starts makes the port known by the time the constructor returns.
  port_ = state->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake IGN: no free port");
  thread_ = std::thread([state] { state->server.listen_after_bind(); });
  // Already bound: connections wait in the backlog until the loop runs.
  for (int i = 0; i < 2000 && !state->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeIgn::~FakeIgn() { stop(); }

void FakeIgn::stop() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a handler between testing the flag and going to sleep can't miss
    // the notification below.
    state_->stopping = true;
  }
  state_->stopping_cv.notify_all();
  state_->server.stop();
  // The joinable test lets the destructor call stop() again after an explicit stop.
  if (thread_.joinable()) thread_.join();
}

std::string FakeIgn::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeIgn::push_reply(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(reply));
}

void FakeIgn::set_responder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

std::vector<FakeRequest> FakeIgn::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeIgn::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

}  // namespace nvs::fakes
