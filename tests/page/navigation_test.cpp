// The window only ever shows the app page. A web app in a frame of the page
// (a loopback stand-in on the Ask app's address) tries every way to take the
// top frame or open a window, with and without a click; the frame's own
// navigations stay its business. The web apps' own views keep their top frame
// on their app's origin, and a link clicked there goes to the browser, even
// while the page's result post is in flight. A link that asks for a new window and was clicked goes to
// the desktop's default browser: here a desktop entry in the test's world that
// writes down the address it was started with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "page_harness.h"
#include "stub_model_server.h"
#include "substitute_coordinator.h"
#include "test_addresses.h"

namespace quiltane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAppPage = "quiltane://localhost/";

// What a case's document does: once its "loaded" report has been answered,
// its script runs; a click case is one big link or button that the test
// clicks.
struct Case {
  const char* name;
  const char* markup;  // "{landed}" stands for an address of the web app
  const char* script;
  bool click;
  enum class Expect { FrameNavigates, Refused, Browser, Nothing } expect;
};

// The cases run in this order in one frame. WebKit itself keeps a frame the
// user never clicked in from navigating the top frame by script; once the
// user has clicked in it (the second case), such a navigation reaches the
// window's guard.
const Case kCases[] = {
    {"the frame's own navigation", "", "location = '{landed}';", false, Case::Expect::FrameNavigates},
    {"the frame's own link, clicked", R"HTML(<a id="go" href="{landed}">go</a>)HTML", "", true,
     Case::Expect::FrameNavigates},
    {"top.location from script", "", "top.location = '{landed}';", false, Case::Expect::Refused},
    {"top.location on a click", R"HTML(<button id="go" onclick="top.location = '{landed}'">go</button>)HTML", "", true,
     Case::Expect::Refused},
    {"a link with target _top, clicked", R"HTML(<a id="go" href="{landed}" target="_top">go</a>)HTML", "", true,
     Case::Expect::Refused},
    {"a form with target _top", R"HTML(<form action="{landed}" target="_top"></form>)HTML",
     "document.forms[0].submit();", false, Case::Expect::Refused},
    {"top.location to about:blank", "", "top.location = 'about:blank';", false, Case::Expect::Nothing},
    {"top.location to a data: URL", "", "top.location = 'data:text/html,<p>taken</p>';", false, Case::Expect::Nothing},
    {"top.location to a blob: URL", "",
     "top.location = URL.createObjectURL(new Blob(['<p>taken</p>'], {type: 'text/html'}));", false,
     Case::Expect::Nothing},
    {"a link with target _blank, clicked", R"HTML(<a id="go" href="{landed}" target="_blank">go</a>)HTML", "", true,
     Case::Expect::Browser},
    {"window.open on a click", R"HTML(<button id="go" onclick="window.open('{landed}')">go</button>)HTML", "", true,
     Case::Expect::Browser},
    {"window.open from script", "", "window.open('{landed}');", false, Case::Expect::Nothing},
    {"a link with target _blank, clicked by script", R"HTML(<a id="go" href="{landed}" target="_blank">go</a>)HTML",
     "document.getElementById('go').click();", false, Case::Expect::Nothing},
};

// The stand-in web app: /case/N serves case N; every document reports to
// /report when it has loaded ("loaded" for a case, "landed" for the page a
// case tries to reach).
class StandInApp {
 public:
  StandInApp() : server_(kAskPort) {
    server_.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><p>web app</p><script>fetch('/report?case=root&what=loaded');</script>",
                      "text/html");
    });
    server_.http().Get(R"(/case/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string number = req.matches[1];
      const Case& c = kCases[std::stoul(number)];
      const std::string landed = server_.url("/landed/" + number);
      auto fill = [&](std::string text) {
        for (auto at = text.find("{landed}"); at != std::string::npos; at = text.find("{landed}")) {
          text.replace(at, 8, landed);
        }
        return text;
      };
      res.set_content(R"(<!doctype html><style>html, body { margin: 0; height: 100%; }
        #go { display: block; width: 100%; height: 100%; }</style>)" +
                          fill(c.markup) + "<script>fetch('/report?case=" + number + "&what=loaded').then(() => { " +
                          fill(c.script) + " });</script>",
                      "text/html");
    });
    server_.http().Get(R"(/landed/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<!doctype html><p>landed</p><script>fetch('/report?case=" + std::string(req.matches[1]) +
                          "&what=landed');</script>",
                      "text/html");
    });
    server_.http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("slow answer", "text/plain");
    });
    server_.http().Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      reports_.push_back(req.get_param_value("case") + ":" + req.get_param_value("what"));
      res.set_content("ok", "text/plain");
    });
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  bool reported(std::size_t number, const std::string& what) const { return reported(std::to_string(number), what); }
  bool reported(const std::string& document, const std::string& what) const {
    std::lock_guard lock(mutex_);
    const std::string entry = document + ":" + what;
    for (const auto& r : reports_) {
      if (r == entry) return true;
    }
    return false;
  }
  std::size_t requests_for(const std::string& path) const { return server_.count(path); }

 private:
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The desktop's default browser in the test's world: a desktop entry for
// web addresses whose program appends the address it gets to a file.
fs::path install_recording_browser() {
  const char* world = std::getenv("QUILTANE_WORLD");
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (world == nullptr || data == nullptr || config == nullptr) return {};
  const fs::path opened = fs::path(world) / "browser-opened";
  const fs::path program = fs::path(world) / "recording-browser";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  chmod(program.c_str(), 0755);
  fs::create_directories(fs::path(data) / "applications");
  std::ofstream(fs::path(data) / "applications" / "recording-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" << program.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  fs::create_directories(config);
  std::ofstream(fs::path(config) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
         "x-scheme-handler/https=recording-browser.desktop\n";
  return opened;
}

// The test's world with a recording browser, and the page in the window.
class WithBrowser : public ::testing::Test {
 protected:
  static inline fs::path opened_;

  static void SetUpTestSuite() { opened_ = install_recording_browser(); }

  void TearDown() override {
    if (!page) return;
    for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
  }

  std::string opened() const { return read_text(opened_); }

  // The app page is still the document of the top frame, the same one.
  // False when it is gone, and the cases after cannot run.
  bool expect_app_page_kept() {
    EXPECT_STREQ(webkit_web_view_get_uri(page->view()), kAppPage);
    const bool kept = page->run("return window.__marker;") == "the app page";
    EXPECT_TRUE(kept) << "the app page was replaced";
    GList* windows = gtk_window_list_toplevels();
    int shown = 0;
    for (GList* w = windows; w != nullptr; w = w->next) shown += gtk_widget_get_visible(GTK_WIDGET(w->data)) ? 1 : 0;
    g_list_free(windows);
    EXPECT_EQ(shown, 1) << "a window of ours opened";
    return kept;
  }

  std::unique_ptr<PageHarness> page;
};

class NavigationGuard : public WithBrowser {
 protected:
  void SetUp() override {
    ASSERT_FALSE(opened_.empty()) << "run through tests/isolated";
    // The page frames nothing, and its policy lets no frame in; the guard's
    // rules for frames are the wall behind that, reached here with the
    // policy lifted.
    HarnessOptions options;
    options.page_policy = false;
    page = std::make_unique<PageHarness>(options);
    // A frame of the page's own, over its app area, shows the stand-in app
    // (the page holds none: the web apps have views of their own).
    page->run(
        "const f = document.createElement('iframe'); f.id = 'if-test';"
        " f.style.cssText = 'position: fixed; left: 0; top: 80px; width: 100%; height: 500px; border: 0';"
        " f.src = " +
        json(app.url("/")).dump() +
        "; document.body.append(f);"
        " window.__marker = 'the app page'; return null;");
    ASSERT_TRUE(pump_until([&] { return app.reported("root", "loaded"); }, 30s)) << "the web app did not load";
  }
  // Loads case `n` into the Ask frame and, for a click case, clicks in it.
  void run_case(std::size_t n) {
    page->run("$('if-test').src = " + json(app.url("/case/" + std::to_string(n))).dump() + "; return null;");
    ASSERT_TRUE(pump_until([&] { return app.reported(n, "loaded"); }, 30s)) << "the case did not load";
    if (!kCases[n].click) return;
    const json frame =
        page->run("const r = $('if-test').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
    page->click(frame[0].get<int>(), frame[1].get<int>());
  }

  StandInApp app;
};

TEST_F(NavigationGuard, OnlyTheAppPageTakesTheTopFrame) {
  for (std::size_t n = 0; n < std::size(kCases); ++n) {
    const Case& c = kCases[n];
    SCOPED_TRACE(c.name);
    const std::string landed = app.url("/landed/" + std::to_string(n));
    run_case(n);
    switch (c.expect) {
      case Case::Expect::FrameNavigates:
        EXPECT_TRUE(pump_until([&] { return app.reported(n, "landed"); })) << "the frame did not get there";
        break;
      case Case::Expect::Refused:
        // The request goes out; the document it brings is never shown.
        EXPECT_TRUE(pump_until([&] { return app.requests_for("/landed/" + std::to_string(n)) > 0; }));
        EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(page->view()); }));
        page->pump(300ms);
        EXPECT_FALSE(app.reported(n, "landed")) << "the top frame showed the web app's page";
        break;
      case Case::Expect::Browser:
        EXPECT_TRUE(pump_until([&] { return opened().find(landed + "\n") != std::string::npos; }))
            << "the desktop's browser was not asked to open " << landed << "; it opened: " << opened();
        page->pump(300ms);
        EXPECT_FALSE(app.reported(n, "landed")) << "the page was opened in the program";
        break;
      case Case::Expect::Nothing:
        page->pump(500ms);
        EXPECT_EQ(opened().find(landed), std::string::npos) << "opened without a click: " << opened();
        EXPECT_FALSE(app.reported(n, "landed"));
        break;
    }
    if (!expect_app_page_kept()) break;
  }
}

// A top-frame navigation that is refused leaves the page's commands alone: a
// call made before it settles with its own answer afterwards. (The page's own
// HTTP requests in flight do not survive it: WebKit stops a page's loads once
// a top-frame navigation has been let through to its response, the first
// point at which the guard can tell the top frame from a frame.)
TEST_F(NavigationGuard, ARefusedNavigationLeavesCommandsInFlight) {
  page->run("window.__call = testSurface.invoke('local_http', {method: 'GET', url: " + json(app.url("/slow")).dump() +
            "}).then((v) => ({ok: v}), (e) => ({err: e})); return null;");
  run_case(3);  // top.location on a click
  EXPECT_TRUE(pump_until([&] { return app.requests_for("/landed/3") > 0; }));
  EXPECT_EQ(page->run("return await window.__call;", 20s), json({{"ok", "slow answer"}}));
  expect_app_page_kept();
}

// ---------------------------------------------------------------- the web apps' own views

// Another origin, on a public address: the test's network namespace has it on
// its loopback interface (tests/isolated --address). The apps' views refuse
// every address of this machine and its network but their own.
const std::string kElsewhere =
    std::string("http://") + QUILTANE_TEST_PUBLIC_ADDRESS + ":" + std::to_string(kWalletPort);

// What a document in the Ask app's own view does; "{app}" stands for an
// address of the app, "{elsewhere}" for one of another origin (kElsewhere).
struct PinCase {
  const char* name;
  const char* markup;
  const char* script;
  bool click;
  enum class Expect { Lands, Browser, Refused, Nothing, FrameLands, Local } expect;
};

const PinCase kPinCases[] = {
    {"a link to the app's own address, clicked", R"HTML(<a id="go" href="{app}">go</a>)HTML", "", true,
     PinCase::Expect::Lands},
    {"a link to another origin, clicked", R"HTML(<a id="go" href="{elsewhere}">go</a>)HTML", "", true,
     PinCase::Expect::Browser},
    {"location to another origin from script", "", "location = '{elsewhere}';", false, PinCase::Expect::Refused},
    {"a link to another origin, clicked by script", R"HTML(<a id="go" href="{elsewhere}">go</a>)HTML",
     "document.getElementById('go').click();", false, PinCase::Expect::Refused},
    {"a link with target _blank, clicked", R"HTML(<a id="go" href="{elsewhere}" target="_blank">go</a>)HTML", "", true,
     PinCase::Expect::Browser},
    {"window.open on a click", R"HTML(<button id="go" onclick="window.open('{elsewhere}')">go</button>)HTML", "", true,
     PinCase::Expect::Browser},
    {"window.open from script", "", "window.open('{elsewhere}');", false, PinCase::Expect::Nothing},
    {"a frame of the app goes to another origin", R"HTML(<iframe id="f" src="/blank"></iframe>)HTML",
     "document.getElementById('f').src = '{elsewhere}';", false, PinCase::Expect::FrameLands},
    {"a link to another port of this machine, clicked", R"HTML(<a id="go" href="{local}">go</a>)HTML", "", true,
     PinCase::Expect::Local},
};

// A server that records which of its /landed/N documents reported being shown.
class Recorder {
 public:
  explicit Recorder(int port, const std::string& host = "127.0.0.1") : server_(port, host) {
    server_.http().Get(R"(/landed/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          "<!doctype html><p>landed</p><script>fetch('/report?case=" + std::string(req.matches[1]) + "');</script>",
          "text/html");
    });
    server_.http().Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      landed_.push_back(req.get_param_value("case"));
      res.set_content("ok", "text/plain");
    });
  }
  LoopbackServer& server() { return server_; }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::size_t requests_for(const std::string& path) const { return server_.count(path); }
  bool landed(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(landed_, std::to_string(n)) != landed_.end();
  }

 private:
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<std::string> landed_;
};

// The Ask app: /pin/N serves case N, which reports "/report?case=N&what=loaded".
class PinnedApp : public Recorder {
 public:
  PinnedApp() : Recorder(kAskPort) {
    server().http().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><p>web app</p>", "text/html");
    });
    server().http().Get("/blank", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><p>a frame</p>", "text/html");
    });
    server().http().Get(R"(/pin/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string number = req.matches[1];
      const PinCase& c = kPinCases[std::stoul(number)];
      auto fill = [&](std::string text) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{app}", url("/landed/" + number)},
                                         {"{elsewhere}", std::string(kElsewhere) + "/landed/" + number},
                                         {"{local}", std::string(kWalletUrl) + "/landed/" + number}}) {
          for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
            text.replace(at, key.size(), value);
        }
        return text;
      };
      res.set_content(R"(<!doctype html><style>html, body { margin: 0; height: 100%; }
        #go { display: block; width: 100%; height: 100%; }</style>)" +
                          fill(c.markup) + "<script>window.caseId = " + number + "; fetch('/report?case=loaded" +
                          number + "').then(() => { " + fill(c.script) + " });</script>",
                      "text/html");
    });
  }
};

class AppViewNavigation : public WithBrowser {
 protected:
  void SetUp() override {
    ASSERT_FALSE(opened_.empty()) << "run through tests/isolated";
    page = std::make_unique<PageHarness>();
    page->run("window.__marker = 'the app page'; return null;");
  }

  WebKitWebView* ask() const { return page->apps().view(WebApp::Ask); }

  // Shows the Ask view and loads case `n` in it, as the app's own navigation.
  void show_case(std::size_t n) {
    if (page->apps().shown() != WebApp::Ask) {
      page->run("document.querySelector('.tab[data-v=ask]').click(); return null;");
      ASSERT_TRUE(pump_until([&] { return page->apps().shown() == WebApp::Ask; }));
      ASSERT_TRUE(pump_until([&] { return pinned.requests_for("/") == 1 && !webkit_web_view_is_loading(ask()); }))
          << "the app did not load: " << pinned.requests_for("/") << " requests, loading "
          << webkit_web_view_is_loading(ask());
    }
    page->run("location = '/pin/" + std::to_string(n) + "'; return null;", 15s, ask());
    ASSERT_TRUE(pump_until(
        [&] {
          const auto id = page->try_run("return window.caseId;", 2s, ask());
          return id && *id == static_cast<int>(n) && !webkit_web_view_is_loading(ask());
        },
        30s))
        << "the case did not load";
  }

  void click_in_app() {
    GtkWidget* view = GTK_WIDGET(ask());
    page->click(gtk_widget_get_allocated_width(view) / 2, gtk_widget_get_allocated_height(view) / 2, ask());
  }

  // The view still holds case `n`'s document, and the page its own.
  void expect_case_kept(std::size_t n) {
    EXPECT_EQ(page->run("return window.caseId;", 15s, ask()), static_cast<int>(n)) << "the app's document was replaced";
    EXPECT_EQ(webkit_web_view_get_uri(ask()), pinned.url("/pin/" + std::to_string(n)));
    expect_app_page_kept();
  }

  PinnedApp pinned;
  Recorder elsewhere{kWalletPort, QUILTANE_TEST_PUBLIC_ADDRESS};
  Recorder local{kWalletPort};  // another origin of this machine
};

TEST_F(AppViewNavigation, TheTopFrameStaysOnTheAppsOrigin) {
  for (std::size_t n = 0; n < std::size(kPinCases); ++n) {
    const PinCase& c = kPinCases[n];
    SCOPED_TRACE(c.name);
    const std::string away = std::string(kElsewhere) + "/landed/" + std::to_string(n);
    const std::string path = "/landed/" + std::to_string(n);
    show_case(n);
    if (c.click) click_in_app();
    switch (c.expect) {
      case PinCase::Expect::Lands:
        EXPECT_TRUE(pump_until([&] { return pinned.landed(n); })) << "the app's own link did not load";
        EXPECT_TRUE(pump_until([&] { return webkit_web_view_get_uri(ask()) == pinned.url(path); }))
            << webkit_web_view_get_uri(ask());
        expect_app_page_kept();
        continue;
      case PinCase::Expect::Browser:
        EXPECT_TRUE(pump_until([&] { return opened().find(away + "\n") != std::string::npos; }))
            << "the desktop's browser was not asked to open " << away << "; it opened: " << opened();
        page->pump(300ms);
        EXPECT_EQ(elsewhere.requests_for(path), 0u) << "the view asked for the other origin's page";
        break;
      case PinCase::Expect::Refused:
        EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(ask()); }));
        page->pump(500ms);
        EXPECT_FALSE(elsewhere.landed(n)) << "the view showed the other origin's page";
        EXPECT_EQ(opened().find(away), std::string::npos) << "opened without a click: " << opened();
        break;
      case PinCase::Expect::Nothing:
        page->pump(500ms);
        EXPECT_EQ(opened().find(away), std::string::npos) << "opened without a click: " << opened();
        EXPECT_EQ(elsewhere.requests_for(path), 0u);
        break;
      case PinCase::Expect::FrameLands:
        EXPECT_TRUE(pump_until([&] { return elsewhere.landed(n); })) << "the app's frame did not get there";
        break;
      case PinCase::Expect::Local:
        // Neither loaded nor handed to the desktop's browser: nothing is sent.
        EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(ask()); }));
        page->pump(500ms);
        EXPECT_EQ(local.requests_for(path), 0u) << "the view asked this machine";
        EXPECT_EQ(opened().find(std::string(kWalletUrl) + path), std::string::npos) << "opened: " << opened();
        break;
    }
    expect_case_kept(n);
  }
}

// The page's result post runs on while the user clicks a link in an app: the
// app's view is another web view, in another web process, and its navigation
// is decided before it starts.
TEST_F(AppViewNavigation, ALinkClickedInAnAppLeavesThePagesResultPostInFlight) {
  tools::StubModelOptions model_options;
  model_options.port = 11434;
  tools::StubModelServer model(model_options);
  ASSERT_TRUE(model.start().has_value());
  tools::CoordinatorOptions options;
  options.port = kCoordinatorPort;
  options.tasks = tools::ojson::parse(R"([{"taskId": "held", "modality": "text", "ask": "a question"}])");
  // The result is held 3 s before it is answered and kept.
  options.faults = "slow=1,slow-ms=3000,on=result";
  tools::SubstituteCoordinator coordinator(options);
  ASSERT_TRUE(coordinator.start().has_value());

  show_case(1);  // a link to another origin
  page->run("document.querySelector('.tab[data-v=earn]').click(); await testSurface.detect(); return null;");
  ASSERT_TRUE(page->wait_until("$('e-model').value !== ''")) << "the detection found no model";
  page->run("document.querySelector('.tab[data-v=ask]').click(); $('e-toggle').click(); return null;");
  const auto result_posted = [&] {
    for (const auto& r : coordinator.requests()) {
      if (r["path"] == "/v1/worker/result" && r["method"] == "POST") return true;
    }
    return false;
  };
  ASSERT_TRUE(pump_until(result_posted, 20s)) << "the page posted no result";
  ASSERT_TRUE(pump_until([&] { return page->apps().shown() == WebApp::Ask; }));

  click_in_app();
  ASSERT_TRUE(coordinator.results().empty()) << "the result was answered before the click";
  const std::string away = std::string(kElsewhere) + "/landed/1";
  EXPECT_TRUE(pump_until([&] { return opened().find(away + "\n") != std::string::npos; }))
      << "the desktop's browser was not asked to open " << away << "; it opened: " << opened();

  ASSERT_TRUE(pump_until([&] { return coordinator.results().size() == 1; }, 15s)) << "the result post did not complete";
  EXPECT_EQ(coordinator.results()[0]["taskId"], "held");
  EXPECT_EQ(coordinator.results()[0]["status"], "accepted");
  EXPECT_TRUE(
      page->wait_until("Array.from(document.querySelectorAll('#log .l')).some((l) =>"
                       " l.lastElementChild.textContent.trim() === 'answered: a question')"))
      << "the page did not see its post answered";
  page->run("$('e-toggle').click(); return null;");
  expect_case_kept(1);
}

}  // namespace
}  // namespace quiltane::test
