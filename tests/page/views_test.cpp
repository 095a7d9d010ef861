// The three views, the two web apps in views of their own and the network
// pill, in the real page. Loopback servers on the configured addresses stand
// in for the coordinator, the Ask web app, the web wallet (the test build's
// loopback addresses, test_addresses.h) and the local model server (:11434);
// every test program runs in a network namespace of its own, so the fixed
// ports never collide.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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
// it sees: a random id per load and whether the bridge is there; then it forges
// two calls to the message handler the page's bridge uses and reports how they
// ended. The id stays readable as `window.loadId`, which shows whether the
// document that answers later is the one first loaded.
constexpr const char* kWebAppPage = R"HTML(<!doctype html><title>web app</title><p>web app</p><script>
  const id = Math.random().toString(36).slice(2);
  window.loadId = id;
  const report = (fields) => fetch('/report?' + new URLSearchParams(Object.assign({ id }, fields)));
  report({ event: 'load', native: typeof window.__NATIVE__, path: location.pathname });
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

// A web app served on one fixed port. Server handlers append to reports_ while the test body reads
// it, so both sides take mutex_. The tests learn what the app's document saw only through these
// reports and the request counts.
class StandInApp {
 public:
  explicit StandInApp(int port) : server_(port) {
    // Both paths serve the same document, so a move to /inside is a full second load: it sends
    // another "load" report with a fresh id and its own path, and tests can tell the two documents
    // apart.
    for (const char* path : {"/", "/inside"}) {
      server_.http().Get(
          path, [](const httplib::Request&, httplib::Response& res) { res.set_content(kWebAppPage, "text/html"); });
    }
    // The query string becomes one map per report. For example, /report?id=x&event=load&path=/ is
    // kept as {event: load, id: x, path: /}.
    server_.http().Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::map<std::string, std::string> fields;
      for (const auto& [k, v] : req.params) fields[k] = v;
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(fields));
      res.set_content("ok", "text/plain");
    });
  }

  std::size_t count(const std::string& path) const { return server_.count(path); }

  // Gives copies in order of arrival, so a caller can index the result while further reports come
  // in. Index 0 of "load" is the first document and index 1 the next one. Each stored report must
  // carry an "event" field, since at() throws without it; the script in kWebAppPage sends one
  // every time.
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

// A fragment, not a whole script: the code placed before it must declare the JavaScript variable
// `name`. With name = 'ask' the selector becomes .tab[data-v="ask"].
constexpr const char* kClickTab = "document.querySelector('.tab[data-v=\"' + name + '\"]').click();";

// What the views look like right now.
constexpr const char* kViewState = R"JS(
  const views = Array.from(document.querySelectorAll('.view'));
  return {
    tabs: Array.from(document.querySelectorAll('.tab.on')).map((t) => t.dataset.v),
    on: views.filter((v) => v.classList.contains('on')).map((v) => v.id),
    displayed: views.filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.id),
    classes: Array.from(document.querySelectorAll('.tab, .view')).map((e) => e.className),
    frames: document.querySelectorAll('iframe').length,
    headings: views.map((v) => v.querySelector('h1').textContent),
    top: Math.round(document.querySelector('main').getBoundingClientRect().top),
  };
)JS";

// The strings match the tabs' data-v values, which lets choose() compare a tab's name with what
// the native side shows. With no default case, a compiler can warn when an enumerator is added but
// not handled here.
const char* name_of(WebApp app) {
  switch (app) {
    case WebApp::Ask:
      return "ask";
    case WebApp::Wallet:
      return "wallet";
    case WebApp::None:
      return "none";
  }
  return "?";
}

// The base creates no page by itself, because a test may first need its servers listening or its
// own HarnessOptions. Until a test or a derived SetUp makes one, `page` is null and neither
// click() nor state() may be called.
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

  // json(name).dump() turns the name into a quoted and escaped JavaScript literal. The click and
  // the reading of the state are one script, so the result is what the click handler did at once,
  // with no later event in between.
  json click(const std::string& name) {
    return page->run("const name = " + json(name).dump() + "; " + kClickTab + kViewState);
  }
  json state() { return page->run(kViewState); }

  // Clicks a tab and waits for the native side to show that app's view (none for Earn).
  json choose(const std::string& name) {
    // The page's state is taken before the wait below, so the value returned shows the page right
    // after the click, not after the native side caught up.
    const json shown = click(name);
    // Earn is drawn by the page itself, so no app view belongs to it and the native side is
    // expected to report None.
    const std::string app = name == "earn" ? "none" : name;
    // The check is non-fatal: after a timeout the caller still gets the state and goes on, with
    // this failure recorded.
    EXPECT_TRUE(pump_until([&] { return name_of(page->apps().shown()) == app; }))
        << "the native side shows " << name_of(page->apps().shown());
    return shown;
  }
};

// ---------------------------------------------------------------- tabs

class Tabs : public Views {
 protected:
  StandInApp ask{kAskPort};
  StandInApp wallet{kWalletPort};
  void SetUp() override { start_page(); }
};

TEST_F(Tabs, EachClickShowsExactlyOneViewAndTheShownTabChangesNothing) {
  json before = state();
  const json earn_only = json::array({"v-earn"});
  EXPECT_EQ(before["tabs"], json::array({"earn"})) << "the Earn view is shown at start";
  EXPECT_EQ(before["on"], earn_only);
  EXPECT_EQ(before["displayed"], earn_only);
  EXPECT_EQ(before["frames"], 0) << "the page holds no frame of the web apps";
  EXPECT_EQ(before["headings"], json::array({"Earn", "Ask", "Wallet"}));
  EXPECT_EQ(page->apps().shown(), WebApp::None);

  std::string shown = "earn";
  // The doubled names click each of the three tabs while it is already shown; the other steps move
  // between different tabs. The last one leaves from Earn again.
  for (const char* name : {"ask", "ask", "wallet", "wallet", "earn", "earn", "ask", "wallet", "earn", "wallet"}) {
    SCOPED_TRACE(std::string("from ") + shown + " to " + name);
    const json after = choose(name);
    if (shown == name) {
      // The whole state is compared, including the class names of all tabs and views, the headings
      // and the top of the app area, so a stray class or a shift in layout also fails here.
      EXPECT_EQ(after, before) << "a click on the tab already shown changed the page";
    } else {
      const json view = json::array({std::string("v-") + name});
      EXPECT_EQ(after["tabs"], json::array({name}));
      EXPECT_EQ(after["on"], view);
      EXPECT_EQ(after["displayed"], view) << "only the chosen view is displayed, Earn included";
    }
    shown = name;
    // Each step is measured against the state the previous click left, not against the one at
    // start.
    before = after;
  }
}

// ---------------------------------------------------------------- the web apps' views

class AppViewsTest : public Views {
 protected:
  StandInApp ask{kAskPort};
  StandInApp wallet{kWalletPort};
  void SetUp() override { start_page(); }

  // One row per web app, so a test can run the same steps for both. `server` points into the
  // fixture and is valid only as long as the fixture lives.
  struct App {
    const char* name;
    WebApp app;
    StandInApp* server;
    const char* address;
  };
  std::vector<App> apps() {
    // The addresses are later read as C strings through data(), so both constants must end in a
    // NUL.
    return {{"ask", WebApp::Ask, &ask, kAskUrl.data()}, {"wallet", WebApp::Wallet, &wallet, kWalletUrl.data()}};
  }

  // Where a view lies in the window, in logical pixels.
  static GtkAllocation allocation(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    // x and y start at 0 because the translation below stores nothing when a widget is not
    // realized. That is why the load test waits for y > 0 before it trusts an app view's position.
    GtkAllocation a{0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
    // Maps the widget's own origin to coordinates of the toplevel window, so views that sit in
    // different containers can be compared directly.
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &a.x, &a.y);
    return a;
  }
};

// For each app in turn: first show, position, a move to /inside, several switches away, and the
// return. The random id of the /inside document has to answer at the end; a reloaded view would
// answer with another one.
TEST_F(AppViewsTest, EachLoadsOnceOnFirstShowOverTheAppAreaAndKeepsItsDocument) {
  page->pump(300ms);  // nothing asks for a web app before its tab is chosen
  EXPECT_EQ(ask.count("/"), 0u);
  EXPECT_EQ(wallet.count("/"), 0u);
  // The baseline is taken before any app is shown, so the later checks can tell whether showing
  // one resized the page's view.
  const GtkAllocation page_area = allocation(page->view());
  for (const App& app : apps()) {
    // WebKit gives a null URI for a view that has not started a load, so this catches an early
    // load even if no request has reached the server yet.
    EXPECT_EQ(webkit_web_view_get_uri(page->apps().view(app.app)), nullptr) << app.name << " loaded before its show";
  }

  for (const App& app : apps()) {
    SCOPED_TRACE(app.name);
    WebKitWebView* view = page->apps().view(app.app);
    const json shown = choose(app.name);
    EXPECT_EQ(page->apps().address(app.app), app.address);
    // Fatal, because the next line indexes the first report.
    ASSERT_TRUE(pump_until([&] { return app.server->reports("load").size() == 1; }))
        << "the web app did not load on its first show";
    const std::string id = app.server->reports("load")[0].at("id");

    // Over the page's app area, from below the bar to the window's foot; the
    // page's view keeps the whole window.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)) && allocation(view).y > 0; }));
    const GtkAllocation area = allocation(view);
    // CSS pixels from the top of the page's viewport, hence the subtraction of page_area.y below.
    // If, say, the page's view were at y 0 with height 700 and top were 48, the app view would
    // have to start at 48 and be 652 high.
    const int top = shown["top"].get<int>();
    EXPECT_GT(top, 0);
    EXPECT_EQ(area.y - page_area.y, top) << "the view does not start where the page's app area does";
    EXPECT_EQ(area.x, page_area.x);
    EXPECT_EQ(area.width, page_area.width);
    EXPECT_EQ(area.y + area.height, page_area.y + page_area.height);
    const GtkAllocation page_now = allocation(page->view());
    EXPECT_EQ(page_now.width, page_area.width) << "the page's view changed size";
    EXPECT_EQ(page_now.height, page_area.height) << "the page's view changed size";

    // The user goes somewhere inside the app.
    page->run("location = '/inside'; return null;", 15s, view);
    ASSERT_TRUE(pump_until([&] { return app.server->reports("load").size() == 2; }));
    const std::string inside = app.server->reports("load")[1].at("id");
    EXPECT_EQ(app.server->reports("load")[1].at("path"), "/inside");

    // Away and back, through both other views.
    for (const char* other : {"earn", app.name == std::string("ask") ? "wallet" : "ask", "earn"}) {
      // For Ask the round is earn, wallet, earn; for Wallet it is earn, ask, earn. choose() has
      // already waited for the native side, so the view can be checked for being unmapped straight
      // away.
      choose(other);
      EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(view))) << "hidden under " << other;
    }
    choose(app.name);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)) != FALSE; }));
    // Runs inside the app's own view rather than in the page. The path alone would not rule out a
    // reload of /inside, but the id does.
    EXPECT_EQ(page->run("return [window.loadId, location.pathname];", 15s, view), json::array({inside, "/inside"}))
        << "another document answers: the view was reloaded; loads so far: " << app.server->reports("load").size();
    // Shows that the id really differs from load to load; otherwise the comparison above would
    // prove nothing.
    EXPECT_NE(id, inside);
  }

  // Two loads each (the first show and the user's own navigation) after all that switching.
  page->pump(300ms);
  // Counted again after both rounds, since Wallet's round also shows Ask once more and could have
  // made it load again.
  for (const App& app : apps()) {
    SCOPED_TRACE(app.name);
    EXPECT_EQ(app.server->count("/"), 1u);
    EXPECT_EQ(app.server->count("/inside"), 1u);
    EXPECT_EQ(app.server->reports("load").size(), 2u);
  }
}

// Checks the separation from both sides: the app's document finds no handler to call, and ending
// its process leaves the page running. The same request made by the page at the end serves as the
// control, showing that the command itself works.
TEST_F(AppViewsTest, AppViewsHaveNoBridgeAndAWebProcessOfTheirOwn) {
  page->run("window.__marker = 'the app page'; return null;");
  choose("ask");
  choose("wallet");
  for (const App& app : apps()) {
    SCOPED_TRACE(app.name);
    // The two forged outcomes arrive as separate requests after the load report, so both are
    // awaited before any is read.
    ASSERT_TRUE(pump_until([&] {
      return app.server->reports("forged0").size() == 1 && app.server->reports("forged1").size() == 1;
    })) << "the app's forged calls never ended";
    EXPECT_EQ(app.server->reports("load").at(0).at("native"), "undefined");
    for (const char* event : {"forged0", "forged1"}) {
      EXPECT_EQ(app.server->reports(event).at(0).at("outcome"), "no handler") << event;
    }
    // The forged URL lies on the app's own origin, so a command that did run would show up as a
    // request at this same server.
    EXPECT_EQ(app.server->count("/forged"), 0u) << "a forged call ran the command";
    EXPECT_EQ(page->run("return typeof window.webkit?.messageHandlers?.quiltane;", 15s, page->apps().view(app.app)),
              "undefined");
  }

  // Ending an app's web process leaves the page's, and the other app's, alone.
  bool page_ended = false;
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // needs. The handler writes through a pointer to the local page_ended, so it has to be
  // disconnected before that variable goes out of scope.
  const gulong watch = g_signal_connect(page->view(), "web-process-terminated",
                                        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                                       gpointer ended) { *static_cast<bool*>(ended) = true; }),
                                        &page_ended);
  webkit_web_view_terminate_web_process(page->apps().view(WebApp::Ask));
  // A fixed wait, because the expected outcome is that nothing happens and there is no event to
  // wait for.
  page->pump(500ms);
  g_signal_handler_disconnect(page->view(), watch);
  EXPECT_FALSE(page_ended) << "the page's web process ended with the app's";
  // The marker was set on the page's window at the start, so a page that had been reloaded or
  // replaced would no longer have it.
  EXPECT_EQ(page->run("return window.__marker;"), "the app page");
  EXPECT_EQ(page->run("return typeof window.loadId;", 15s, page->apps().view(WebApp::Wallet)), "string")
      << "the Wallet view lost its document";

  // The app's own page still reaches the command.
  const json own =
      page->run("try { await testSurface.invoke('local_http', {method: 'GET', url: '" + std::string(kAskUrl) +
                "/forged'});"
                " return 'resolved'; } catch (e) { return String(e); }");
  // Only a refusal fails here; the call may still end in another error. The count on the next line
  // shows that the request was really sent, and just once.
  EXPECT_EQ(own.get<std::string>().find("not allowed"), std::string::npos) << own;
  EXPECT_EQ(ask.count("/forged"), 1u);
}

// An app whose web process stops shows a plain button over its view, and a
// press on it loads the app again.
TEST_F(AppViewsTest, AnAppThatStopsSaysSoAndReloadsOnAPress) {
  choose("ask");
  ASSERT_TRUE(pump_until([&] { return ask.reports("load").size() == 1; }));
  GtkWidget* button = page->apps().stopped_button(WebApp::Ask);
  ASSERT_NE(button, nullptr) << "no button for a stopped app";
  EXPECT_FALSE(gtk_widget_get_mapped(button)) << "shown before the app stopped";
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "This app stopped; press to reload");

  webkit_web_view_terminate_web_process(page->apps().view(WebApp::Ask));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(button) != FALSE; })) << "no word that the app stopped";
  // The button alone must not start a load, so the count still stands at the one from the first
  // show.
  EXPECT_EQ(ask.reports("load").size(), 1u) << "reloaded before the press";

  gtk_button_clicked(GTK_BUTTON(button));
  ASSERT_TRUE(pump_until([&] { return ask.reports("load").size() == 2; })) << "not loaded again after the press";
  EXPECT_FALSE(gtk_widget_get_mapped(button)) << "the button stays after the press";
  // A string here means the reloaded document ran its script in the same view whose process was
  // ended.
  EXPECT_EQ(page->run("return typeof window.loadId;", 15s, page->apps().view(WebApp::Ask)), "string");
}

// The apps are first-party in their views: what their server and their
// script keep in cookies, and their local storage, come back, and stay across
// a restart of the program (a new window on the same data directory).
class CookieApp {
 public:
  // Takes Ask's port, so it cannot be used in a fixture that already holds a StandInApp there. The
  // test below therefore builds on plain Views.
  CookieApp() : server_(kAskPort) {
    server_.http().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      // Records the cookies as they arrive, before this answer sets any. The first entry shows a
      // fresh profile and the second what survived the restart.
      record("page", req.get_header_value("Cookie"));
      // Max-Age makes this a persistent cookie, here for one day. Without it the cookie would last
      // only for the session and could not be expected after a restart.
      res.set_header("Set-Cookie", "by_server=server-kept-5d1; Max-Age=86400; Path=/");
      // The script reads the old storage value before writing the new one, so it reports "none" on
      // the first load and the kept value on the next. Its fetch goes to the same origin and so
      // carries both cookies.
      res.set_content(R"HTML(<!doctype html><p>web app</p><script>
        const before = localStorage.getItem('by_script') || 'none';
        localStorage.setItem('by_script', 'storage-kept-8c2');
        document.cookie = 'by_script=script-kept-3a7; max-age=86400; path=/';
        fetch('/report?storage=' + before);
      </script>)HTML",
                      "text/html");
    });
    server_.http().Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      record("report", req.get_header_value("Cookie") + " storage=" + req.get_param_value("storage"));
      res.set_content("ok", "text/plain");
    });
  }
  std::vector<std::string> seen(const std::string& what) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [w, text] : seen_) {
      if (w == what) out.push_back(text);
    }
    return out;
  }

 private:
  void record(const std::string& what, const std::string& text) {
    std::lock_guard lock(mutex_);
    seen_.emplace_back(what, text);
  }
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

TEST_F(Views, AnAppsCookiesAndStorageComeBackAndOutliveARestart) {
  // Declared before the page is made, so Ask's address is served when the tab is first chosen.
  CookieApp app;
  const std::filesystem::path dir = make_temp_dir("quiltane-app-storage");
  const auto contains = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };

  HarnessOptions options;
  // Both harnesses get the same options, and this shared directory is all that links the second
  // run to the first.
  options.data_dir = dir;
  page = std::make_unique<PageHarness>(options);
  choose("ask");
  ASSERT_TRUE(pump_until([&] { return app.seen("report").size() == 1; })) << "the app did not report";
  const std::string first = app.seen("report")[0];
  EXPECT_TRUE(contains(first, "by_server=server-kept-5d1")) << first;
  EXPECT_TRUE(contains(first, "by_script=script-kept-3a7")) << first;
  EXPECT_TRUE(contains(first, "storage=none")) << first;
  // On disk before the program ends (WebKit writes on its own time).
  ASSERT_TRUE(pump_until([&] {
    return !files_holding(dir, "script-kept-3a7").empty() && !files_holding(dir, "storage-kept-8c2").empty();
  })) << "the app's cookie or storage never reached the data directory";
  // The old page must be gone before the new one is made. Assigning directly would construct the
  // second harness while the first still had the data directory open.
  page.reset();

  page = std::make_unique<PageHarness>(options);
  choose("ask");
  ASSERT_TRUE(pump_until([&] { return app.seen("report").size() == 2; })) << "the app did not report after the restart";
  // The cookies are checked on the document request of the second run, not on its report: by the
  // time of the report the server and the script have set them again, which would hide a loss.
  const std::string asked = app.seen("page").at(1);
  EXPECT_TRUE(contains(asked, "by_server=server-kept-5d1")) << asked;
  EXPECT_TRUE(contains(asked, "by_script=script-kept-3a7")) << asked;
  EXPECT_TRUE(contains(app.seen("report")[1], "storage=storage-kept-8c2")) << app.seen("report")[1];

  page.reset();
  // The error_code overload does not report a failed removal by throwing, so leftover files do not
  // fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// ---------------------------------------------------------------- network status

class NetworkStatus : public Views {
 protected:
  std::unique_ptr<tools::SubstituteCoordinator> coordinator;

  // Called by the tests rather than by a SetUp here, because one test needs the page to load while
  // nothing listens. The fatal assertion ends only this helper, not the test that called it.
  void start_coordinator(ojson tasks = ojson::array()) {
    tools::CoordinatorOptions options;
    options.port = kCoordinatorPort;
    options.tasks = std::move(tasks);
    coordinator = std::make_unique<tools::SubstituteCoordinator>(options);
    auto started = coordinator->start();
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // Drives the substitute over HTTP. The first assertion covers a request that got no answer at
  // all, the second an answer other than 200.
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

// The rows depend on their order. The card keeps the last count it was given while the pill turns
// to "unreachable": 5 stays through the dropped connection and the HTML answer, 503 brings 3, and
// 3 stays through the plain-text 500. Moving a row changes the cards expected after it.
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
    // The class is "d on" only for a count above zero; "0 online" and "unreachable" both leave the
    // plain "d".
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
    // The answer has to hold for the whole row, because the page also polls on its own timer and
    // could use up a single scripted answer before the call below.
    script["times"] = -1;
    control("/_coord/script", script.dump());
    // Awaiting the poll means that pill and card are already updated when display() reads them.
    page->run("await testSurface.net(); return null;");
    EXPECT_EQ(display(), json({{"text", row.text}, {"dot", row.dot}, {"card", row.card}}));
  }

  SCOPED_TRACE("connection refused");
  coordinator->stop();
  page->run("await testSurface.net(); return null;");
  // The 12 comes from the last row: a refused connection keeps the card's count as well.
  EXPECT_EQ(display(), json({{"text", "unreachable"}, {"dot", "d"}, {"card", "12"}}));
}

TEST_F(NetworkStatus, PollsAtLoadAndEveryTenSeconds) {
  start_coordinator();
  start_page();
  ASSERT_TRUE(page->wait_until("$('net-t').textContent === '0 online'")) << display();
  EXPECT_EQ(display(), json({{"text", "0 online"}, {"dot", "d"}, {"card", "0"}}));

  ojson polls = health_requests();
  // Exactly one, so the gap measured below runs from the poll at load to the first one on the
  // timer.
  ASSERT_EQ(polls.size(), 1u) << polls.dump();
  EXPECT_EQ(polls[0]["method"], "GET");
  EXPECT_EQ(polls[0]["query"], "") << "the health poll carries no token";
  EXPECT_FALSE(polls[0]["headers"].contains("authorization"));

  ASSERT_TRUE(pump_until([&] { return health_requests().size() >= 2; }, 12s)) << "no second poll within 12 s";
  polls = health_requests();
  // Both times come from the coordinator's own record of the requests, so delays in this test's
  // waiting do not distort the gap. The bounds of 9000 and 11500 ms leave room around the nominal
  // 10000.
  const double gap = polls[1]["t_ms"].get<double>() - polls[0]["t_ms"].get<double>();
  EXPECT_GT(gap, 9000) << "polls came too close together";
  EXPECT_LT(gap, 11500);
}

// ---------------------------------------------------------------- worker behind another view

class WorkerBehindWallet : public NetworkStatus {
 protected:
  StandInApp wallet{kWalletPort};
  std::unique_ptr<tools::StubModelServer> model;

  // Model server and coordinator start before the page, so the first model detection and the poll
  // at load already find them.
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
  // The base closes the page first, while its servers still answer. Stopping them earlier would
  // leave a running worker with failing requests.
  void TearDown() override {
    Views::TearDown();
    coordinator.reset();
    model.reset();
  }

  ojson results() const { return coordinator->results(); }
};

TEST_F(WorkerBehindWallet, TasksGoOnAndEarnIsCurrentWhenChosenAgain) {
  ASSERT_TRUE(page->wait_until("$('e-model').value !== ''")) << "the first detection found no model";
  // Switches the worker on; the wait below looks for its first request for a task as the sign that
  // it runs.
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
  // Fatal, so that the loop below can index three results.
  ASSERT_TRUE(pump_until([&] { return results().size() == 3; }, 20s)) << results().dump();
  const ojson got = results();
  // The results must come in the order the tasks were given. For w1 and w3 the expected answer is
  // the question itself. For w2 the model replies "Ham.", which has to be matched to the label
  // "ham", the second of the two offered.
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
  // Wallet is still the view on display, so the counters just read were updated while Earn was
  // hidden.
  EXPECT_EQ(state()["displayed"], json::array({"v-wallet"}));

  // The click and the reading happen in one script, so no later poll or redraw can fill in values
  // that were stale at the moment Earn appeared.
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
    // Each task's line has to be followed directly by its own answer, such as "task w2 (text)" and
    // then "answered: ham". Other log lines may stand between such pairs.
    auto at = std::find(log.begin(), log.end(), task_line);
    ASSERT_NE(at, log.end()) << log.dump(1);
    // The end check comes first, so a task line that closes the log fails the test instead of
    // being read past.
    EXPECT_TRUE(std::next(at) != log.end() && *std::next(at) == answer_line) << log.dump(1);
  }
  // The Wallet app was loaded once by its tab, and neither the tasks nor the return to Earn loaded
  // it again.
  EXPECT_EQ(wallet.count("/"), 1u);
}

}  // namespace
}  // namespace quiltane::test
