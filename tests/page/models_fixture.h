#pragma once
// The page with a stub model server on the page's default endpoint
// (127.0.0.1:11434, private to the test program's own network namespace).
// The server starts before the page loads, so the page's first detection
// finds it; SetUp waits for that detection to log its line before a test
// begins, so no test races it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "page_harness.h"
#include "stub_model_server.h"

namespace quiltane::test {

inline constexpr int kModelPort = 11434;
inline constexpr const char* kBase = "http://127.0.0.1:11434";

class ModelPage : public ::testing::Test {
 protected:
  // False: no server listens when the page loads.
  virtual bool serve_at_load() const { return true; }

  void SetUp() override {
    if (serve_at_load()) start_stub();
    if (HasFatalFailure()) return;
    page = std::make_unique<PageHarness>();
    ASSERT_TRUE(page->wait_until("document.querySelectorAll('#log .l').length >= 1", std::chrono::seconds(30)))
        << "the first detection wrote no log line";
  }

  void TearDown() override {
    if (page) {
      for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
    }
    page.reset();
    stub.reset();
  }

  void start_stub() {
    tools::StubModelOptions options;
    options.port = kModelPort;
    stub = std::make_unique<tools::StubModelServer>(options);
    auto started = stub->start();
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  void rules(const nlohmann::json& doc) {
    auto applied = stub->set_rules(doc);
    ASSERT_TRUE(applied.has_value()) << applied.error() << "\n" << doc.dump();
  }

  // Requests the stub received after the first `from` ones.
  nlohmann::json requests_since(std::size_t from) const {
    const nlohmann::json all = stub->request_log();
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i]);
    return out;
  }
  std::size_t request_count() const { return stub->request_log().size(); }

  // Runs the main loop until the stub has received `count` requests.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return pump_until([&] { return request_count() >= count; }, timeout);
  }

  // A setting field's value as the user would type it (input event included).
  void set_field(const std::string& id, const std::string& value) {
    page->run("const f = $(" + nlohmann::json(id).dump() + "); f.value = " + nlohmann::json(value).dump() +
              "; f.dispatchEvent(new Event('input'));");
  }

  // The outcome of runTask(task) as the worker loop sees it: {ok: answer}
  // or {err: String(failure)}.
  nlohmann::json run_task(const std::string& task_literal) {
    return page->run("try { return {ok: await runTask(" + task_literal +
                     ")}; } catch (e) { return {err: String(e)}; }");
  }

  // The last Activity-log line: {text, kind}.
  nlohmann::json last_log_line() {
    return page->run(R"JS(
      const lines = document.querySelectorAll('#log .l');
      const span = lines[lines.length - 1].lastElementChild;
      return {text: span.textContent, kind: span.className};)JS");
  }

  std::unique_ptr<tools::StubModelServer> stub;
  std::unique_ptr<PageHarness> page;
};

}  // namespace quiltane::test
