#pragma once
// The world of the worker's page tests: the real page in the page harness,
// a substitute coordinator on the port the test build puts into the page's
// COORD, and a stub model server on the page's default model endpoint. Tests
// drive the page as a user does (fields, the start/stop button) and check
// what the coordinator and the model server recorded and what the page shows.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_harness.h"
#include "stub_model_server.h"
#include "substitute_coordinator.h"
#include "test_addresses.h"

namespace quiltane::test {

using tools::ojson;

inline constexpr int kModelPort = 11434;  // the page's default model endpoint
inline constexpr double kPauseMs = 1500;

struct LogLine {
  std::string text;
  std::string kind;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << "[" << line.kind << "] " << nlohmann::json(line.text).dump();
}

// The start/stop button, the status dot and the status text.
struct Look {
  std::string button;
  bool stop_class = false;
  std::string dot_class;
  std::string status;
  bool operator==(const Look&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Look& look) {
  return out << "{" << look.button << ", stop=" << look.stop_class << ", dot=" << look.dot_class << ", " << look.status
             << "}";
}

// A JavaScript literal for a value (JSON is valid script).
inline std::string js(const nlohmann::json& value) { return value.dump(); }

class WorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (page) {
      for (const auto& error : page->page_errors()) ADD_FAILURE() << "page error: " << error;
    }
    // The page goes first, so that no request of it waits on a server that is gone.
    page.reset();
    coordinator.reset();
    model.reset();
  }

  void start_coordinator(ojson tasks = ojson::array(), std::string faults = "", bool loop = false,
                         std::uint64_t seed = 1) {
    tools::CoordinatorOptions options;
    options.port = kCoordinatorPort;
    options.tasks = std::move(tasks);
    options.faults = std::move(faults);
    options.loop = loop;
    options.seed = seed;
    options.any_modality = any_modality;
    coordinator = std::make_unique<tools::SubstituteCoordinator>(std::move(options));
    auto port = coordinator->start();
    ASSERT_TRUE(port.has_value()) << port.error();
  }

  // The stub's built-in models ("llama3.2:latest", "llava:7b") unless `rules` says otherwise.
  void start_model(const nlohmann::json& rules = nullptr) {
    tools::StubModelOptions options;
    options.port = kModelPort;
    model = std::make_unique<tools::StubModelServer>(std::move(options));
    auto port = model->start();
    ASSERT_TRUE(port.has_value()) << port.error();
    if (!rules.is_null()) {
      auto ok = model->set_rules(rules);
      ASSERT_TRUE(ok.has_value()) << ok.error();
    }
  }

  // Opens the page and waits for the first model detection to report, so
  // that its line never interleaves with what a test looks at.
  void open_page() {
    page = std::make_unique<PageHarness>();
    ASSERT_TRUE(
        page->wait_until("Array.from(document.querySelectorAll('#log .l span:last-child')).some((s) =>"
                         " /^(found |no models at |could not reach )/.test(s.textContent))",
                         10s))
        << "the first model detection did not report";
  }

  // Overwrites the worker's pauses and time limits (testSurface.TIMING) before
  // a test starts the worker: the shipped schedule, scaled down.
  void set_timing(const nlohmann::json& values) {
    page->run("Object.assign(testSurface.TIMING, " + values.dump() + ");");
  }

  // Replaces the coordinator's fault list; its time window starts now.
  void set_faults(const std::string& spec) {
    httplib::Client client("127.0.0.1", kCoordinatorPort);
    auto res = client.Post("/_coord/faults", spec, "text/plain");
    ASSERT_TRUE(res) << "the coordinator's control route did not answer";
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // Queues scripted coordinator answers (see the substitute coordinator's README).
  void script(const ojson& entries) {
    httplib::Client client("127.0.0.1", kCoordinatorPort);
    auto res = client.Post("/_coord/script", entries.dump(), "application/json");
    ASSERT_TRUE(res) << "the coordinator's control route did not answer";
    ASSERT_EQ(res->status, 200) << res->body;
  }

  void set_tasks(const ojson& tasks) {
    httplib::Client client("127.0.0.1", kCoordinatorPort);
    auto res = client.Post("/_coord/tasks", tasks.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);
  }

  // Requests the coordinator recorded for `path` ("/v1/worker/next", …), preflights left out.
  std::vector<ojson> requests_to(const std::string& path) const {
    std::vector<ojson> out;
    for (const ojson& r : coordinator->requests()) {
      if (r["path"] == path && r["method"] != "OPTIONS") out.push_back(r);
    }
    return out;
  }

  // The worker loop's own requests (registration, next task, result), in order.
  std::vector<ojson> loop_requests() const {
    std::vector<ojson> out;
    for (const ojson& r : coordinator->requests()) {
      const std::string path = r["path"];
      if (r["method"] != "OPTIONS" &&
          (path == "/v1/worker/register" || path == "/v1/worker/next" || path == "/v1/worker/result")) {
        out.push_back(r);
      }
    }
    return out;
  }

  std::vector<LogLine> lines() {
    const nlohmann::json value = page->run(
        "return Array.from(document.querySelectorAll('#log .l')).map((l) => {"
        "  const s = l.lastElementChild; return [s.textContent, s.className]; });");
    std::vector<LogLine> out;
    if (!value.is_array()) return out;
    for (const auto& entry : value) out.push_back({entry[0].get<std::string>(), entry[1].get<std::string>()});
    return out;
  }

  // Waits for a log line whose text starts with `prefix`, at index `from` or later.
  bool wait_for_line(const std::string& prefix, std::size_t from = 0, std::chrono::milliseconds timeout = 10s) {
    return page->wait_until("Array.from(document.querySelectorAll('#log .l')).slice(" + std::to_string(from) +
                                ").some((l) => l.lastElementChild.textContent.startsWith(" + js(prefix) + "))",
                            timeout);
  }

  std::size_t line_count() {
    return page->run("return document.querySelectorAll('#log .l').length;").get<std::size_t>();
  }

  void click_toggle() { page->run("$('e-toggle').click();"); }

  // Types into a setting field as a user would: the value, then an input event.
  void set_field(const std::string& id, const std::string& value) {
    page->run("const f = $(" + js(id) + "); f.value = " + js(value) +
              "; f.dispatchEvent(new Event('input', {bubbles: true}));");
  }

  // Waits until no worker loop is live any more.
  bool wait_loop_ended(std::chrono::milliseconds timeout = 10s) {
    return page->wait_until("!testSurface.loopLive", timeout);
  }

  // The start/stop button, the status dot and the status text.
  Look look() {
    const nlohmann::json v = page->run(
        "return [$('e-toggle').textContent, $('e-toggle').classList.contains('stop'),"
        " $('run-d').className, $('run-t').textContent];");
    return {v[0].get<std::string>(), v[1].get<bool>(), v[2].get<std::string>(), v[3].get<std::string>()};
  }
  static Look running_look() {
    return {"Stop earning", true, "d run", "Earning. Waiting for tasks and running them on your model."};
  }
  static Look idle_look() { return {"Start earning", false, "d", "Idle. Set a model and press Start."}; }

  bool any_modality = false;  // the coordinator hands every task to every worker
  std::unique_ptr<tools::StubModelServer> model;
  std::unique_ptr<tools::SubstituteCoordinator> coordinator;
  std::unique_ptr<PageHarness> page;
};

}  // namespace quiltane::test
