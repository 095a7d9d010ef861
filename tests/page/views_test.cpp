// The three views, the two embedded web apps and the network pill, in the real
// page. Loopback servers on the page's configured addresses stand in for the
// coordinator, the Ask web app, the web wallet (the test build's loopback
// addresses, test_addresses.h) and the local model server (:11434); every test program runs in a
// network namespace of its own, so the fixed ports never collide.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "earnings_polls.h"
#include "loopback_server.h"
#include "page_harness.h"
#include "stub_model_server.h"
#include "substitute_coordinator.h"
#include "test_addresses.h"

namespace quiltane::test {
namespace {

using nlohmann::json;
using tools::ojson;

constexpr int kModelPort = 11434;

// A stand-in for a remote web app. Its document reports to its own server what
// it sees (script evaluation reaches only the top frame): a random id per load
// and whether the bridge is there; then it forges two calls to the app's message
// handler and reports how they ended. It keeps a value the test posts to it
// ("keep:VALUE") and reports it back on "recall", which shows whether the
// document that answers is the one that was first loaded.
constexpr const char* kWebAppPage = R"HTML(<!doctype html><title>web app</title><p>web app</p><script>
  const id = Math.random().toString(36).slice(2);
  const report = (fields) => fetch('/report?' + new URLSearchParams(Object.assign({ id }, fields)));
  let kept = '';
  report({ event: 'load', native: typeof window.__NATIVE__ });
  window.addEventListener('message', (e) => {
    if (typeof e.data !== 'string') return;
    if (e.data.startsWith('keep:')) { kept = e.data.slice(5); report({ event: 'kept', value: kept }); }
    if (e.data === 'recall') report({ event: 'recall', value: kept });
  });
  const call = '"c":"local_http","a":{"method":"GET","url":"' + location.origin + '/forged"}';
  const forged = ['{' + call + '}', '{"s":"' + '0'.repeat(64) + '",' + call + '}'];
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quiltane;
  forged.forEach((message, i) => {
    const event = 'forged' + i;
    if (!h) { report({ event, outcome: 'no handler' }); return; }
    h.postMessage(message).then(
      (v) => report({ event, outcome: 'resolved:' + v }),
      (e) => report({ event, outcome: 'rejected:' + (e && e.message !== undefined ? e.message : e) }));
  });
</script>)HTML";

class WebApp {
 public:
  explicit WebApp(int port) : server_(port) {
    server_.http().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kWebAppPage, "text/html"); });
    server_.http().Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::map<std::string, std::string> fields;
      for (const auto& [k, v] : req.params) fields[k] = v;
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(fields));
      res.set_content("ok", "text/plain");
    });
  }

  std::size_t count(const std::string& path) const { return server_.count(path); }

  std::vector<std::map<std::string, std::string>> reports(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : reports_) {
      if (r.at("event") == event) out.push_back(r);
    }
    return out;
  }

 private:
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<std::map<std::string, std::string>> reports_;
};

constexpr const char* kClickTab = "document.querySelector('.tab[data-v=\"' + name + '\"]').click();";

// What the views look like right now.
constexpr const char* kViewState = R"JS(
  const views = Array.from(document.querySelectorAll('.view'));
  const frame = (id) => { const f = $(id); return { src: f.getAttribute('src'),
      sandbox: f.hasAttribute('sandbox'), allow: f.hasAttribute('allow') }; };
  return {
    tabs: Array.from(document.querySelectorAll('.tab.on')).map((t) => t.dataset.v),
    on: views.filter((v) => v.classList.contains('on')).map((v) => v.id),
    displayed: views.filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.id),
    classes: Array.from(document.querySelectorAll('.tab, .view')).map((e) => e.className),
    ask: frame('if-ask'),
    wallet: frame('if-wallet'),
  };
)JS";

class Views : public ::testing::Test {
 protected:
  std::unique_ptr<PageHarness> page;

  void TearDown() override {
    if (page) {
      for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
    }
    page.reset();
  }

  void start_page() { page = std::make_unique<PageHarness>(); }

  json click(const std::string& name) {
    return page->run("const name = " + json(name).dump() + "; " + kClickTab + kViewState);
  }
  json state() { return page->run(kViewState); }
};

// ---------------------------------------------------------------- tabs

class Tabs : public Views {
 protected:
  WebApp ask{kAskPort};
  WebApp wallet{kWalletPort};
  void SetUp() override { start_page(); }
};

TEST_F(Tabs, EachClickShowsExactlyOneViewAndTheShownTabChangesNothing) {
  json before = state();
  const json earn_only = json::array({"v-earn"});
  EXPECT_EQ(before["tabs"], json::array({"earn"})) << "the Earn view is shown at start";
  EXPECT_EQ(before["on"], earn_only);
  EXPECT_EQ(before["displayed"], earn_only);

  std::string shown = "earn";
  for (const char* name : {"ask", "ask", "wallet", "wallet", "earn", "earn", "ask", "wallet", "earn", "wallet"}) {
    SCOPED_TRACE(std::string("from ") + shown + " to " + name);
    const json after = click(name);
    if (shown == name) {
      EXPECT_EQ(after, before) << "a click on the tab already shown changed the page";
    } else {
      const json view = json::array({std::string("v-") + name});
      EXPECT_EQ(after["tabs"], json::array({name}));
      EXPECT_EQ(after["on"], view);
      EXPECT_EQ(after["displayed"], view) << "only the chosen view is displayed, Earn included";
    }
    shown = name;
    before = after;
  }
}

// ---------------------------------------------------------------- frames

class Frames : public Views {
 protected:
  WebApp ask{kAskPort};
  WebApp wallet{kWalletPort};
  void SetUp() override { start_page(); }

  struct App {
    const char* name;
    WebApp* server;
    const char* address;
  };
  std::vector<App> apps() { return {{"ask", &ask, kAskUrl.data()}, {"wallet", &wallet, kWalletUrl.data()}}; }

  void post_to_frame(const std::string& name, const std::string& message) {
    page->run("$('if-" + name + "').contentWindow.postMessage(" + json(message).dump() + ", '*'); return null;");
  }
};

TEST_F(Frames, EachLoadsOnceOnFirstShowAndKeepsItsDocument) {
  const json start = state();
  for (const char* name : {"ask", "wallet"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(start[name]["src"], nullptr) << "a frame has no address before its first show";
    EXPECT_EQ(start[name]["sandbox"], false);
    EXPECT_EQ(start[name]["allow"], false);
  }
  page->pump(300ms);  // nothing asks for a web app before its tab is chosen
  EXPECT_EQ(ask.count("/"), 0u);
  EXPECT_EQ(wallet.count("/"), 0u);

  for (const App& app : apps()) {
    SCOPED_TRACE(app.name);
    const json shown = click(app.name);
    EXPECT_EQ(shown[app.name]["src"], app.address);
    EXPECT_EQ(page->run(std::string("return testSurface.IFRAMES.") + app.name + ";"), app.address);
    ASSERT_TRUE(pump_until([&] { return app.server->reports("load").size() == 1; }))
        << "the web app did not load on its first show";
    const std::string id = app.server->reports("load")[0].at("id");

    const std::string value = std::string("typed into ") + app.name;
    post_to_frame(app.name, "keep:" + value);
    ASSERT_TRUE(pump_until([&] { return app.server->reports("kept").size() == 1; }));

    // Away and back, through both other views.
    for (const char* other : {"earn", app.name == std::string("ask") ? "wallet" : "ask", "earn"}) click(other);
    const json back = click(app.name);
    EXPECT_EQ(back[app.name]["src"], app.address) << "the frame's address changed";

    post_to_frame(app.name, "recall");
    ASSERT_TRUE(pump_until([&] { return app.server->reports("recall").size() == 1; }))
        << "the frame's document never answered; loads so far: " << app.server->reports("load").size();
    const auto recall = app.server->reports("recall")[0];
    EXPECT_EQ(recall.at("id"), id) << "another document answers: the frame was reloaded";
    EXPECT_EQ(recall.at("value"), value);
  }

  // Still one load each after all that switching.
  page->pump(300ms);
  for (const App& app : apps()) {
    SCOPED_TRACE(app.name);
    EXPECT_EQ(app.server->count("/"), 1u);
    EXPECT_EQ(app.server->reports("load").size(), 1u);
  }
}

TEST_F(Frames, DocumentsInTheFramesHaveNoBridge) {
  click("ask");
  click("wallet");
  for (const App& app : apps()) {
    SCOPED_TRACE(app.name);
    ASSERT_TRUE(pump_until([&] {
      return app.server->reports("forged0").size() == 1 && app.server->reports("forged1").size() == 1;
    })) << "the frame's forged calls never ended";
    EXPECT_EQ(app.server->reports("load").at(0).at("native"), "undefined");
    for (const char* event : {"forged0", "forged1"}) {
      EXPECT_EQ(app.server->reports(event).at(0).at("outcome"), "rejected:Command local_http not allowed by ACL")
          << event;
    }
    EXPECT_EQ(app.server->count("/forged"), 0u) << "a forged call ran the command";
  }
  // The app's own page still reaches the command.
  const json own =
      page->run("try { await testSurface.invoke('local_http', {method: 'GET', url: '" + std::string(kAskUrl) +
                "/forged'});"
                " return 'resolved'; } catch (e) { return String(e); }");
  EXPECT_EQ(own.get<std::string>().find("not allowed"), std::string::npos) << own;
  EXPECT_EQ(ask.count("/forged"), 1u);
}

// ---------------------------------------------------------------- network status

class NetworkStatus : public Views {
 protected:
  std::unique_ptr<tools::SubstituteCoordinator> coordinator;

  void start_coordinator(ojson tasks = ojson::array()) {
    tools::CoordinatorOptions options;
    options.port = kCoordinatorPort;
    options.tasks = std::move(tasks);
    coordinator = std::make_unique<tools::SubstituteCoordinator>(options);
    auto started = coordinator->start();
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  void control(const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", kCoordinatorPort);
    auto res = client.Post(path, body, "application/json");
    ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << path << ": " << res->body;
  }

  ojson health_requests() const {
    ojson out = ojson::array();
    for (const auto& r : coordinator->requests()) {
      if (r["path"] == "/v1/health") out.push_back(r);
    }
    return out;
  }

  json display() {
    return page->run(
        "return {text: $('net-t').textContent, dot: $('net-d').className,"
        " card: $('s-workers').textContent};");
  }
};

TEST_F(NetworkStatus, EveryHealthAnswerAsPillAndCardShowIt) {
  // Nothing listens at the coordinator's address when the page loads.
  start_page();
  ASSERT_TRUE(page->wait_until("$('net-t').textContent !== 'checking network'")) << "the poll at load never ended";
  EXPECT_EQ(display(), json({{"text", "unreachable"}, {"dot", "d"}, {"card", "–"}}))
      << "unreachable from the start: the card keeps its dash";

  start_coordinator();
  // How a health answer reads (workers missing or null, an answer of null) is
  // in tests/page_logic/coordinator_records.test.mjs (readHealth).
  struct Row {
    const char* name;
    const char* script;  // the coordinator's health answer, until the next row
    const char* text;
    const char* dot;
    const char* card;
  } rows[] = {
      {"workers 0", R"({"json":{"workers":0}})", "0 online", "d", "0"},
      {"workers 5", R"({"json":{"workers":5}})", "5 online", "d on", "5"},
      {"dropped connection", R"({"drop":true})", "unreachable", "d", "5"},
      {"not JSON", R"({"body":"<!doctype html><p>busy</p>","content_type":"text/html"})", "unreachable", "d", "5"},
      {"503 with a count", R"({"status":503,"json":{"workers":3}})", "3 online", "d on", "3"},
      {"500 with text", R"({"status":500,"body":"Internal Server Error","content_type":"text/plain"})", "unreachable",
       "d", "3"},
      {"count back", R"({"json":{"workers":12}})", "12 online", "d on", "12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    control("/_coord/reset", "");
    ojson script = ojson::parse(row.script);
    script["path"] = "/v1/health";
    script["times"] = -1;
    control("/_coord/script", script.dump());
    page->run("await testSurface.net(); return null;");
    EXPECT_EQ(display(), json({{"text", row.text}, {"dot", row.dot}, {"card", row.card}}));
  }

  SCOPED_TRACE("connection refused");
  coordinator->stop();
  page->run("await testSurface.net(); return null;");
  EXPECT_EQ(display(), json({{"text", "unreachable"}, {"dot", "d"}, {"card", "12"}}));
}

TEST_F(NetworkStatus, PollsAtLoadAndEveryTenSeconds) {
  start_coordinator();
  start_page();
  ASSERT_TRUE(page->wait_until("$('net-t').textContent === '0 online'")) << display();
  EXPECT_EQ(display(), json({{"text", "0 online"}, {"dot", "d"}, {"card", "0"}}));

  ojson polls = health_requests();
  ASSERT_EQ(polls.size(), 1u) << polls.dump();
  EXPECT_EQ(polls[0]["method"], "GET");
  EXPECT_EQ(polls[0]["query"], "") << "the health poll carries no token";
  EXPECT_FALSE(polls[0]["headers"].contains("authorization"));

  ASSERT_TRUE(pump_until([&] { return health_requests().size() >= 2; }, 12s)) << "no second poll within 12 s";
  polls = health_requests();
  const double gap = polls[1]["t_ms"].get<double>() - polls[0]["t_ms"].get<double>();
  EXPECT_GT(gap, 9000) << "polls came too close together";
  EXPECT_LT(gap, 11500);
}

// ---------------------------------------------------------------- worker behind another view

class WorkerBehindWallet : public NetworkStatus {
 protected:
  WebApp wallet{kWalletPort};
  std::unique_ptr<tools::StubModelServer> model;

  void SetUp() override {
    tools::StubModelOptions options;
    options.port = kModelPort;
    model = std::make_unique<tools::StubModelServer>(options);
    auto started = model->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // The classification's reply names its label, so the answer shows the
    // label chooser at work, not its fall-back to the first label.
    auto ruled = model->set_rules({{"rules", {{{"match", {{"has_labels", true}}}, {"label", "Ham."}}}}});
    ASSERT_TRUE(ruled.has_value()) << ruled.error();
    start_coordinator();
    start_page();
  }
  void TearDown() override {
    Views::TearDown();
    coordinator.reset();
    model.reset();
  }

  ojson results() const { return coordinator->results(); }
};

TEST_F(WorkerBehindWallet, TasksGoOnAndEarnIsCurrentWhenChosenAgain) {
  ASSERT_TRUE(page->wait_until("$('e-model').value !== ''")) << "the first detection found no model";
  page->run("$('e-toggle').click(); return null;");
  // The worker is registered and asking for tasks before the view changes.
  ASSERT_TRUE(pump_until([&] {
    for (const auto& r : coordinator->requests()) {
      if (r["path"] == "/v1/worker/next") return true;
    }
    return false;
  }));

  const json shown = click("wallet");
  EXPECT_EQ(shown["displayed"], json::array({"v-wallet"})) << "the Earn view stays displayed";

  // The tasks appear only now, so every one of them is run while Wallet is shown.
  control("/_coord/tasks", R"([
    {"taskId": "w1", "modality": "text", "ask": "first question"},
    {"taskId": "w2", "modality": "text", "ask": "Is this spam?", "input": "free cruise", "labels": ["spam", "ham"]},
    {"taskId": "w3", "modality": "text", "ask": "third question"}
  ])");
  ASSERT_TRUE(pump_until([&] { return results().size() == 3; }, 20s)) << results().dump();
  const ojson got = results();
  const std::pair<const char*, const char*> expected[] = {
      {"w1", "first question"}, {"w2", "ham"}, {"w3", "third question"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["taskId"], expected[i].first);
    EXPECT_EQ(got[i]["answer"], expected[i].second);
    EXPECT_EQ(got[i]["status"], "accepted");
  }

  // The counters follow in the hidden view, earnings asked after each task;
  // Earn shows them as soon as it is chosen.
  ASSERT_TRUE(pump_until([&] { return results_without_an_earnings_poll(coordinator->requests()).empty(); }, 5s))
      << "results with no earnings request after them: "
      << ojson(results_without_an_earnings_poll(coordinator->requests())).dump();
  ASSERT_TRUE(page->wait_until("$('s-tasks').textContent === '3' && $('s-earned').textContent === '0.75'"))
      << page->run("return [$('s-tasks').textContent, $('s-earned').textContent];");
  EXPECT_EQ(state()["displayed"], json::array({"v-wallet"}));

  const json earn = page->run(std::string("const name = 'earn'; ") + kClickTab + R"JS(
    return {
      display: getComputedStyle($('v-earn')).display,
      tasks: $('s-tasks').textContent,
      earned: $('s-earned').textContent,
      log: Array.from(document.querySelectorAll('#log .l > span:last-child')).map((s) => s.textContent.trim()),
    };
  )JS");
  EXPECT_NE(earn["display"], "none");
  EXPECT_EQ(earn["tasks"], "3");
  EXPECT_EQ(earn["earned"], "0.75");
  const json& log = earn["log"];
  for (const auto& [task, answer] : expected) {
    SCOPED_TRACE(task);
    const std::string task_line = std::string("task ") + task + " (text)";
    const std::string answer_line = std::string("answered: ") + answer;
    auto at = std::find(log.begin(), log.end(), task_line);
    ASSERT_NE(at, log.end()) << log.dump(1);
    EXPECT_TRUE(std::next(at) != log.end() && *std::next(at) == answer_line) << log.dump(1);
  }
  EXPECT_EQ(wallet.count("/"), 1u);
}

}  // namespace
}  // namespace quiltane::test
