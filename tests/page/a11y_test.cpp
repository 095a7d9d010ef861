// The page as axe-core, the accessibility checker, sees it in the real web
// view: each view the user can choose, with everything on it shown (both
// fold-outs of the Earn view open, a log line of every kind, and the log's
// placeholder before the first line), must have no violation of any impact
// under axe's default rules (WCAG 2.x A and AA, and its best practices:
// landmarks, headings, contrast, names of controls).
//
// axe-core comes from the npm registry at the version tests/page/a11y/
// package-lock.json pins; scripts/setup installs it there with `npm ci`. The
// test reads its script from that directory (QUILTANE_AXE_JS) and evaluates it
// in the page; the page itself never carries it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "page_harness.h"
#include "test_addresses.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

constexpr int kModelPort = 11434;  // the page's default model endpoint

std::string axe_script() {
  std::ifstream in(QUILTANE_AXE_JS, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stand-in for one of the network's web apps, on the address its own view
// loads it from, so the window shows the app over the page as for the user.
class WebApp {
 public:
  explicit WebApp(int port) : server_(port) {
    server_.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><html lang=\"en\"><title>web app</title><p>web app</p>", "text/html");
    });
  }
  std::size_t loads() const { return server_.count("/"); }

 private:
  LoopbackServer server_;
};

// The local model server, holding the page's first model list request until
// released: until then the log shows its placeholder.
class HeldModelServer {
 public:
  HeldModelServer() : server_(kModelPort) {
    server_.http().Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
      asked_ = true;
      std::unique_lock lock(mutex_);
      // Bounded, so that a test that never releases it still ends.
      released_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      res.set_content(R"({"models":[]})", "application/json");
    });
  }
  ~HeldModelServer() { release(); }

  bool asked() const { return asked_; }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  std::atomic<bool> asked_ = false;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  LoopbackServer server_;  // last: stopped before what its handler uses
};

struct ViewState {
  const char* name;
  const char* tab;                 // the tab clicked
  const char* show;                // script run after the click, to show everything the view holds
  bool before_first_line = false;  // the model server holds the first detection: the log shows its placeholder
};
void PrintTo(const ViewState& state, std::ostream* os) { *os << state.name; }

const ViewState kStates[] = {
    {"EarnAtLoad", "earn", "for (const d of document.querySelectorAll('details')) d.open = true;", true},
    {"Earn", "earn", R"JS(
      for (const d of document.querySelectorAll('details')) d.open = true;
      for (const kind of [undefined, 'ok', 'er', 'in', 't']) testSurface.log('a line of kind ' + kind, kind);
    )JS"},
    {"Ask", "ask", ""},
    {"Wallet", "wallet", ""},
};

// The violations as "id (impact): help" lines, each followed by the selectors
// of the elements at fault.
std::string describe(const json& violations) {
  std::string out;
  for (const auto& v : violations) {
    out += "\n  " + v["id"].get<std::string>() + " (" + v.value("impact", std::string("no impact")) +
           "): " + v["help"].get<std::string>();
    for (const auto& target : v["targets"]) out += "\n      " + target.dump();
  }
  return out;
}

class Accessibility : public ::testing::TestWithParam<ViewState> {
 protected:
  WebApp ask{kAskPort};
  WebApp wallet{kWalletPort};
  std::unique_ptr<HeldModelServer> model;
  std::unique_ptr<PageHarness> page;

  void SetUp() override {
    if (GetParam().before_first_line) model = std::make_unique<HeldModelServer>();
    page = std::make_unique<PageHarness>();
  }

  void TearDown() override {
    if (model) model->release();  // the page's request ends before the page does
    if (!page) return;
    for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
  }
};

TEST_P(Accessibility, AxeFindsNoViolation) {
  const ViewState& state = GetParam();
  const std::string script = axe_script();
  ASSERT_FALSE(script.empty()) << "no axe-core at " << QUILTANE_AXE_JS << " (scripts/setup installs it)";

  // The page's own first steps are done: the network status has its first
  // answer, and the first model detection has written its line (which
  // replaces the log's placeholder) or is held at the model server.
  ASSERT_TRUE(page->wait_until("$('net-t').textContent !== 'checking network'"));
  if (state.before_first_line) {
    ASSERT_TRUE(pump_until([&] { return model->asked(); }));
    ASSERT_TRUE(page->wait_until("document.querySelector('#log .empty') !== null"));
  } else {
    ASSERT_TRUE(page->wait_until("document.querySelector('#log .l') !== null"));
  }

  page->run(std::string("document.querySelector('.tab[data-v=\"") + state.tab + "\"]').click();" + state.show);
  const std::string tab = state.tab;
  if (tab == "ask") {
    ASSERT_TRUE(pump_until([&] { return ask.loads() == 1; }));
  } else if (tab == "wallet") {
    ASSERT_TRUE(pump_until([&] { return wallet.loads() == 1; }));
  } else if (!state.before_first_line) {
    // The last of the lines is drawn.
    ASSERT_TRUE(page->wait_until("testSurface.logBox.lastElementChild.textContent.endsWith('a line of kind t')"));
  }

  ASSERT_EQ(page->run(script + "\n;return typeof axe.run;"), "function");
  // axe's default rule set, on the page. The network's web apps are separate
  // products in views of their own, outside the page; the page holds no
  // frames (iframes: false keeps it so should one appear).
  const json result = page->run(R"JS(
    const results = await axe.run(document, { iframes: false, resultTypes: ['violations'] });
    return {
      version: axe.version,
      passes: results.passes.length,
      violations: results.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        targets: v.nodes.map((n) => n.target),
      })),
    };
  )JS",
                                60s);
  ASSERT_TRUE(result.is_object());
  EXPECT_TRUE(result["violations"].empty()) << "axe " << result["version"].get<std::string>() << " on the "
                                            << state.name << " view:" << describe(result["violations"]);
  EXPECT_GT(result["passes"].get<int>(), 0) << "axe checked nothing";
}

INSTANTIATE_TEST_SUITE_P(Views, Accessibility, ::testing::ValuesIn(kStates),
                         [](const ::testing::TestParamInfo<ViewState>& info) { return info.param.name; });

}  // namespace
}  // namespace quiltane::test
