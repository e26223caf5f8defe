#pragma once
// A fake IGN server on 127.0.0.1 for tests: records every request it receives (path, raw query,
// user agent, connection port) and answers from a script (status, body, delay).

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nvs::fakes {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, as sent, without the "?"
  std::string user_agent;
  int remote_port = -1;  // tells connections apart
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "image/jpeg";
  std::chrono::milliseconds delay{0};  // before answering
  // When set: the status line and the first half of the body go out, then the rest after this pause.
  std::chrono::milliseconds body_stall{0};
};

class FakeIgn {
 public:
  using Responder = std::function<FakeReply(const FakeRequest&)>;

  FakeIgn();  // listening on 127.0.0.1 at a free port
  ~FakeIgn();
  FakeIgn(const FakeIgn&) = delete;
  FakeIgn& operator=(const FakeIgn&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  // Replies queued for the next requests, in order; when none is queued the responder answers
  // (by default: 200 with a small JPEG-looking body naming the request's query).
  void push_reply(FakeReply reply);
  void set_responder(Responder responder);

  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;

  void stop();  // closes the port; delayed answers are cut short

  static std::string default_tile_body(const FakeRequest& request);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace nvs::fakes
