// The loopback host over the fixture page, with a few commands for the browser tests:
// echo (answers its arguments), bytes (answers `n` raw bytes 0,1,2…), octets (answers the bytes of
// `payload.bytes` raw), slow (answers `value` after `ms`
// on a worker thread), emit (emits `name` with `payload` from a worker thread), fail (rejects with `text`).

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../shell/fixture_page_assets.h"
#include "shell/events.h"
#include "shell/loopback_host.h"
#include "shell/stand_in_invoker.h"

using namespace nvs::shell;
using nvs::Json;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.front() != "serve") return 2;
  args.erase(args.begin());

  auto table = std::make_shared<StandInInvoker>();
  table->add("echo", [](const Json& a, ReplyFn reply) { reply(InvokeReply::json(a)); });
  table->add("bytes", [](const Json& a, ReplyFn reply) {
    const int n = a.value("n", 0);
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>(i & 0xff);
    reply(InvokeReply::bytes(std::move(out)));
  });
  table->add("octets", [](const Json& a, ReplyFn reply) {
    std::string out;
    for (const auto& b : a.at("payload").at("bytes")) out += static_cast<char>(b.get<int>());
    reply(InvokeReply::bytes(std::move(out)));
  });
  table->add("slow", [](const Json& a, ReplyFn reply) {
    std::thread([a, reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(a.value("ms", 0)));
      reply(InvokeReply::json(a.value("value", Json())));
    }).detach();
  });
  table->add("emit", [](const Json& a, ReplyFn reply) {
    std::thread([a, reply] {
      auto r = emit_event(a.value("name", std::string()), a.value("payload", Json()));
      reply(r ? InvokeReply::json(nullptr) : InvokeReply::error(r.error()));
    }).detach();
  });
  table->add("fail",
             [](const Json& a, ReplyFn reply) { reply(InvokeReply::error(a.value("text", std::string()))); });
  return run_loopback_host(nvs::test::fixture_page_assets(), StandInInvoker::invoker(table), args);
}
