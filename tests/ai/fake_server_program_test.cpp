// The fake server as the program that browser tests start: its control routes queue Groq
// scenarios and list what it received; it stops when its standard input closes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ai/groq.h"
#include "core/json_strict.h"
#include "support/sandbox.h"

namespace {

// Starts the program with pipes for its input and output, reads the address it prints, drives it
// over HTTP, then ends it by closing its input.
TEST(FakeServerProgram, ServesQueuedGroqScenariosAndListsRequests) {
  const std::string program = std::string(NVS_BINARY_DIR) + "/tests/nvs_fake_server";
  int out_pipe[2];
  int in_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ASSERT_EQ(::pipe(in_pipe), 0);
  // The child reads in_pipe as its standard input and writes out_pipe as its standard output. It
  // also closes the test's two ends: a copy of in_pipe[1] left in the child would keep its own
  // input from reaching end of file.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  ::posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  ::posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);

  std::string line;
  // One byte at a time, so the loop stops at the end of the first line, or at end of file if the
  // program exits early. The latter works because the parent has closed its copy of out_pipe[1].
  char c = 0;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out_pipe[0]);
  ASSERT_TRUE(line.starts_with("NVS_FAKE_SERVER http://127.0.0.1:")) << line;
  const std::string base = line.substr(std::string("NVS_FAKE_SERVER ").size());

  nvs::net::ClientOptions o;
  o.user_agent = "test";
  o.total_timeout = std::chrono::seconds(20);
  auto http = *nvs::net::HttpClient::create(o);
  nvs::net::Request queue;
  queue.method = "POST";
  queue.url = base + "/__fake/queue/groq";
  queue.body = R"({"status":429,"body":"{\"error\":{\"message\":\"Please try again in 7.25s.\"}}"})";
  auto queued = http->send(queue);
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(queued->status, 200);

  auto client = nvs::ai::new_groq_client(std::string("gsk_prog"), base);
  ASSERT_TRUE(client.ok());
  nvs::ai::ChatRequest req;
  req.model = "openai/gpt-oss-20b";
  req.messages = {{"user", std::string("Bonjour")}};
  req.max_tokens = 10;
  auto quota = nvs::ai::groq_chat(*client, req);
  ASSERT_FALSE(quota.ok());
  // 7.25 seconds are rounded up to 8.
  EXPECT_NE(nvs::ai::fmt_groq_error(quota.error()).find(" Réessayez dans 8 seconde(s)."), std::string::npos);
  auto next = nvs::ai::groq_chat(*client, req);  // the queue is empty again: the default answer
  ASSERT_TRUE(next.ok());

  auto listed = http->get(base + "/__fake/requests?service=groq");
  ASSERT_TRUE(listed.ok());
  auto records = nvs::parse_json_strict(listed->body);
  ASSERT_TRUE(records.ok());
  // The refused call and the answered one; the control request that queued the scenario is not
  // listed.
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0]["path"], "/openai/v1/chat/completions");
  EXPECT_NE((*records)[0]["body"].get<std::string>().find("\"Bonjour\""), std::string::npos);

  http.reset();  // closes the kept-alive connections first
  client = nvs::ai::new_groq_client(std::string("gsk_prog"), base);
  ::close(in_pipe[1]);
  EXPECT_EQ(nvs::testing::wait_program(pid), 0);
}

}  // namespace
