// The two server binaries as processes: they announce their port, serve,
// write their files and stop on SIGTERM with status 0.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tool_test_support.h"

namespace quiltane::tools {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::ToolProcess;

// Runs the stub through one listing and one chat, then checks its log. The rule asks for "2+2"
// anywhere in the user's text, so the question "2+2?" must get the answer "4".
TEST(ToolProcessTest, StubModelServerRunsFromItsCommandLine) {
  TempDir dir;
  testing::write_file(dir / "rules.json",
                      R"({"models":["m1"],"rules":[{"match":{"user_contains":"2+2"},"content":"4"}]})");
  // Port 0 lets the system pick a free port, so parallel tests do not collide; the real number is
  // known only from the line the child prints.
  ToolProcess stub(QUILTANE_STUB_MODEL_BIN,
                   {"--port", "0", "--rules", (dir / "rules.json").string(), "--log", (dir / "log.jsonl").string()});
  const int port = stub.wait_for_port();
  ASSERT_GT(port, 0) << stub.output();

  httplib::Client client("127.0.0.1", port);
  auto tags = client.Get("/api/tags");
  ASSERT_TRUE(tags);
  EXPECT_EQ(json::parse(tags->body)["models"][0]["name"], "m1");
  const std::string body = R"({"model":"m1","max_tokens":1024,"messages":[{"role":"user","content":"2+2?"}]})";
  auto chat = client.Post("/v1/chat/completions", body, "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(json::parse(chat->body)["choices"][0]["message"]["content"], "4");

  // The log is read after stop(), which waits for the process to end, so nothing is still being
  // written.
  EXPECT_EQ(stub.stop(), 0);
  const auto log = testing::read_json_lines(dir / "log.jsonl");
  // One line for each request in order: the listing is log[0] and the chat log[1], whose body is
  // kept as the text that was sent.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["body"], body);
}

TEST(ToolProcessTest, CoordinatorRunsFromItsCommandLine) {
  TempDir dir;
  testing::write_file(dir / "tasks.json", R"([{"taskId":"x1","ask":"hello"}])");
  ToolProcess coordinator(
      QUILTANE_COORDINATOR_BIN,
      {"--port", "0", "--tasks", (dir / "tasks.json").string(), "--results", (dir / "results.jsonl").string(),
       "--requests", (dir / "requests.jsonl").string(), "--reward", "1.5", "--seed", "3"});
  const int port = coordinator.wait_for_port();
  ASSERT_GT(port, 0) << coordinator.output();

  httplib::Client client("127.0.0.1", port);
  auto reg =
      client.Post("/v1/worker/register",
                  R"({"id":"w","standing":0.8,"stake":150,"miner":false,"capabilities":["text"]})", "application/json");
  ASSERT_TRUE(reg);
  const std::string token = json::parse(reg->body)["token"];
  // The body is compared as text, so key order and spacing count too.
  EXPECT_EQ(client.Get("/v1/worker/next?token=" + token)->body, R"({"taskId":"x1","ask":"hello"})");
  ASSERT_TRUE(client.Post("/v1/worker/result", json{{"token", token}, {"taskId", "x1"}, {"answer", "hi"}}.dump(),
                          "application/json"));
  // One answered task at --reward 1.5 earns 1.5.
  EXPECT_EQ(client.Get("/v1/worker/earnings?token=" + token)->body, R"({"earned":1.5})");

  EXPECT_EQ(coordinator.stop(), 0);
  const auto results = testing::read_json_lines(dir / "results.jsonl");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["answer"], "hi");
  // Register, next, result and earnings make four logged requests.
  EXPECT_EQ(testing::read_json_lines(dir / "requests.jsonl").size(), 4u);
}

// Each of these command lines must end the process before it announces a port. The pipe then
// closes, so wait_for_port() returns 0 without using up its ten seconds, and stop() collects the
// status.
TEST(ToolProcessTest, BadCommandLinesFail) {
  const struct {
    const char* binary;
    std::vector<std::string> args;
  } cases[] = {
      {QUILTANE_STUB_MODEL_BIN, {"--port", "http"}},
      {QUILTANE_STUB_MODEL_BIN, {"--host", "0.0.0.0"}},
      {QUILTANE_STUB_MODEL_BIN, {"--bogus"}},
      {QUILTANE_COORDINATOR_BIN, {"--tasks", "/nonexistent.json"}},
      {QUILTANE_COORDINATOR_BIN, {"--faults", "explode=1"}},
  };
  for (const auto& c : cases) {
    // The first arguments all differ, so the trace names the failing case.
    SCOPED_TRACE(c.args.front());
    ToolProcess process(c.binary, c.args);
    EXPECT_EQ(process.wait_for_port(), 0);
    EXPECT_NE(process.stop(), 0);
  }
}

}  // namespace
}  // namespace quiltane::tools
