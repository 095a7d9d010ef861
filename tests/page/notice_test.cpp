// News on the desktop when earning stops: the real page and the real
// `notify` and `withdraw_notice` commands, sent by a GApplication of the
// test's own to a stand-in notification daemon (python3-dbusmock's
// notification_daemon template) on the test's private session bus, with the
// problem's delay shortened, or on the page's clock run fast. Keeping the
// computer awake goes to dbusmock's logind on a private system bus.
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dbus_fakes.h"
#include "shell/app/product_commands.h"
#include "shell/desktop/desktop_notice.h"
#include "worker_fixture.h"

namespace quiltane::test {
namespace {

using json = nlohmann::json;

const std::string kAway = "Not earning: the local model server at http://127.0.0.1:11434 is not answering";
const std::string kAgain = "Earning again";
const std::string kCoordinatorDown = "Not earning: the coordinator is not answering as it should";
constexpr int kNoticeAfterMs = 600;

// The states the loop emitted through a coordinator outage, as recorded by
// AHalfHourCoordinatorOutageIsOneEpisode; the Node tests of core/notices.js
// are fed them. QUILTANE_RECORD_STATES=1 writes this run's in their place.
const char* const kRecordedStates = QUILTANE_TESTS_DIR "/page_logic/fixtures/coordinator_outage_states.json";

// The private system bus (UPower's stand-in lives there), set before any page,
// and the application that sends the notices: one for the test program, as
// the program has one.
TestBus* system_bus = nullptr;
GApplication* app = nullptr;

class NoticeTest : public WorkerTest {
 protected:
  void SetUp() override {
    session_bus = std::make_unique<TestBus>(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    daemon = std::make_unique<MockService>(*session_bus, MockService::Bus::Session, "notification_daemon",
                                           "org.freedesktop.Notifications");
    ASSERT_TRUE(daemon->ok()) << "dbusmock's notification daemon did not come up";
    ASSERT_NE(app, nullptr) << "the test's application did not register on the session bus";
    commands = product_commands();
    add_notify_command(commands, [this] { return NoticeTarget{app, page ? GTK_WINDOW(page->window()) : nullptr}; });
  }

  void TearDown() override {
    WorkerTest::TearDown();
    daemon.reset();
  }

  // The page with the program's commands and `notify`; the window shown
  // (and so able to take the focus) only when asked.
  void open(bool shown) {
    HarnessOptions options;
    options.commands = &commands;
    options.show = shown;
    page = std::make_unique<PageHarness>(options);
    ASSERT_TRUE(page->wait_until("/found 2 model/.test($('log').textContent)", 10s));
    set_timing({{"idlePause", 200}, {"modelWaitFirst", 200}, {"modelWaitMax", 400}, {"noticeAfter", kNoticeAfterMs}});
    // The status line (and with it the check for news) is drawn every 5 s
    // while earning; the test looks more often.
    page->run("setInterval(() => testSurface.drawStats(), 100);");
  }

  // The summaries of the notices the daemon was given, in order.
  // Each call the notification daemon's mock received, in order: its method
  // and its arguments.
  void each_notice_call(const std::function<void(const std::string&, GVariant*)>& visit) const {
    GVariant* calls = session_bus->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
    if (calls == nullptr) return;
    GVariant* list = g_variant_get_child_value(calls, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      guint64 when = 0;
      const gchar* method = nullptr;
      GVariant* args = nullptr;
      g_variant_get_child(list, i, "(t&s@av)", &when, &method, &args);
      visit(method, args);
      g_variant_unref(args);
    }
    g_variant_unref(list);
    g_variant_unref(calls);
  }

  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    each_notice_call([&](const std::string& method, GVariant* args) {
      if (method != "Notify" || g_variant_n_children(args) <= 3) return;
      GVariant* boxed = g_variant_get_child_value(args, 3);
      GVariant* summary = g_variant_get_variant(boxed);
      out.emplace_back(g_variant_get_string(summary, nullptr));
      g_variant_unref(summary);
      g_variant_unref(boxed);
    });
    return out;
  }

  bool wait_notices(std::size_t count) {
    return pump_until([&] { return notices().size() >= count; }, 10s);
  }

  // How many times the daemon was asked to close a notice.
  std::size_t closed_notices() const {
    std::size_t out = 0;
    each_notice_call([&](const std::string& method, GVariant*) {
      if (method == "CloseNotification") ++out;
    });
    return out;
  }

  // From here on, the page's calls of app_state, keep_awake, notify and
  // withdraw_notice are kept in window.__seen, each with the page's clock and
  // a copy of what held the loop then, and passed on.
  void watch_calls() {
    page->run(R"JS(
      window.__seen = [];
      const passOn = testSurface.invoke;
      testSurface.invoke = (cmd, args) => {
        if (['app_state', 'keep_awake', 'notify', 'withdraw_notice'].includes(cmd)) {
          const held = testSurface.held;
          window.__seen.push({ t: testSurface.clock.now(), cmd, args, held: held && { ...held } });
        }
        return passOn(cmd, args);
      };
    )JS");
  }

  std::unique_ptr<TestBus> session_bus;
  std::unique_ptr<MockService> daemon;
  bridge::CommandTable commands;
};

// One notice when the model server has been away a while, none more while it
// stays away, and "Earning again" when it is back.
TEST_F(NoticeTest, OneNoticePerProblemAndOneWhenEarningAgain) {
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open(/*shown=*/false);
  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone > 0"));
  EXPECT_EQ(notices(), std::vector<std::string>{}) << "news while earning";

  model->go_away();
  ASSERT_TRUE(wait_notices(1)) << "no notice of the model server away";
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 3));
  EXPECT_EQ(notices(), std::vector<std::string>{kAway});

  ASSERT_TRUE(model->come_back().has_value());
  ASSERT_TRUE(wait_notices(2)) << "no notice of earning again";
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 2));
  EXPECT_EQ(notices(), (std::vector<std::string>{kAway, kAgain}));

  // Unticked, the box keeps the next problem to the window.
  page->run("$('e-notify').click();");
  model->go_away();
  ASSERT_TRUE(page->wait_until("$('run-t').textContent.startsWith('Waiting for the local model server')"));
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 3));
  EXPECT_EQ(notices().size(), 2u) << "a notice with the box unticked";
}

// Nothing goes out while the window has the focus: the person sees the status line.
TEST_F(NoticeTest, NoneWhileTheWindowHasTheFocus) {
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open(/*shown=*/true);
  gtk_window_present(GTK_WINDOW(page->window()));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(page->window())) != FALSE; }, 10s))
      << "the window did not take the focus";
  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone > 0"));
  model->go_away();
  ASSERT_TRUE(page->wait_until("$('run-t').textContent.startsWith('Waiting for the local model server')"));
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 4));
  EXPECT_EQ(notices(), std::vector<std::string>{});
}

// A pause the person chose is no news, however long: on battery here.
TEST_F(NoticeTest, NoneForABatteryPause) {
  MockService upower(*system_bus, MockService::Bus::System, "upower", "org.freedesktop.UPower");
  ASSERT_TRUE(upower.ok());
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open(/*shown=*/false);
  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone > 0"));
  ASSERT_TRUE(set_on_battery(*system_bus, true));
  ASSERT_TRUE(page->wait_until("$('run-t').textContent === 'Paused: running on battery power'", 12s));
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 4));
  EXPECT_EQ(notices(), std::vector<std::string>{});
}

// A coordinator down for half an hour of the page's clock is one episode:
// the state reads "waiting" from the first failed request until the
// coordinator answers again, through every retry, in the status line, the
// control entry's status and what the native side is told; one "Not earning"
// goes out at ten minutes and one "Earning again" after; the computer is let
// sleep once and kept awake again once. The page's clock runs 200 times as
// fast as the real one, so the outage takes some 9 s.
TEST_F(NoticeTest, AHalfHourCoordinatorOutageIsOneEpisode) {
  constexpr double kFast = 200;
  constexpr double kMinute = 60000;
  MockService logind(*system_bus, MockService::Bus::System, "logind", "org.freedesktop.login1");
  ASSERT_TRUE(logind.ok()) << "dbusmock's logind did not come up";
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open(/*shown=*/false);
  // The shipped delay on the page's clock; retries from 100 ms to 400 ms of
  // real time (20 s to 80 s of the page's), a request given up after 1 s
  // (the one out when the coordinator goes stays open until then).
  set_timing({{"noticeAfter", 10 * kMinute},
              {"backoffFirst", 100},
              {"backoffMax", 400},
              {"idlePause", 200},
              {"coordinatorLimit", 1000}});
  page->run(
      "const from = Date.now(), start = testSurface.clock.now();"
      " testSurface.clock.now = () => start + (Date.now() - from) * " +
      std::to_string(kFast) + ";");
  ASSERT_TRUE(page->wait_until("!$('e-awake').disabled")) << "logind is not offered";
  page->run("if (!$('e-awake').checked) $('e-awake').click();");
  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone > 2"));
  ASSERT_TRUE(
      pump_until([&] { return logind_inhibitors(*system_bus).value_or(std::vector<Inhibitor>{}).size() == 1; }, 10s))
      << "earning, the computer is not kept awake";
  watch_calls();
  // Earning when the coordinator goes: a request that outran its limit on a
  // loaded machine may have made a short wait of its own just before.
  ASSERT_TRUE(page->wait_until("window.__seen.filter((c) => c.cmd === 'app_state').at(-1)?.args.state === 'earning'"))
      << "no task's state pushed, or not earning";

  const double down_at = page->run("return testSurface.clock.now();").get<double>();
  coordinator->go_away();
  // The status dot's and the control entry's state, sampled at the page's time.
  std::vector<std::tuple<double, std::string, std::string>> samples;
  ASSERT_TRUE(pump_until(
      [&] {
        const json now = page->run(
            "const s = await testSurface.control({cmd: 'status'});"
            " const w = window.__seen.find((c) => c.cmd === 'app_state' && c.args.state === 'waiting' && c.t >= " +
            std::to_string(down_at) +
            ");"
            " return [testSurface.clock.now(), $('run-d').className, s.status.state, w ? w.t : null];");
        samples.emplace_back(now[0].get<double>(), now[1].get<std::string>(), now[2].get<std::string>());
        // Half an hour, and at least twenty minutes from the first failure: on
        // a loaded machine the request out when the coordinator went may take
        // a few of the page's minutes to fail.
        const double first_failure = now[3].is_number() ? now[3].get<double>() : now[0].get<double>();
        return now[0].get<double>() >= std::max(down_at + 30 * kMinute, first_failure + 20 * kMinute);
      },
      60s));
  const double back_at = page->run("return testSurface.clock.now();").get<double>();
  ASSERT_TRUE(coordinator->come_back().has_value());
  EXPECT_TRUE(wait_notices(2)) << "no notice of the outage, or none of earning again";
  ASSERT_TRUE(
      page->wait_until("testSurface.tasksDone > 0 && window.__seen.filter((c) => c.cmd === 'app_state'"
                       " && c.args.state === 'earning').length >= 3"));
  ASSERT_TRUE(
      pump_until([&] { return logind_inhibitors(*system_bus).value_or(std::vector<Inhibitor>{}).size() == 1; }, 10s))
      << "earning again, the computer is not kept awake";
  const json seen = page->run("return window.__seen;");
  // The episode starts at the first "waiting" after which the coordinator
  // never answered until it came back. A request already out when it went
  // may still be answered on a loaded machine (the coordinator did answer: a
  // short "earning" of its own).
  double episode_at = -1;
  for (const json& call : seen) {
    if (call["cmd"] != "app_state" || call["t"].get<double>() < down_at || call["t"].get<double>() > back_at) continue;
    if (call["args"]["state"] == "earning") episode_at = -1;
    if (call["args"]["state"] == "waiting" && episode_at < 0) episode_at = call["t"].get<double>();
  }
  ASSERT_GE(episode_at, down_at) << "no waiting through the outage";

  std::set<std::string> shown_states, status_states;
  for (const auto& [t, dot, state] : samples) {
    if (t <= episode_at + kMinute) continue;  // a sample a moment before the episode's state was drawn
    shown_states.insert(dot);
    status_states.insert(state);
  }
  EXPECT_EQ(shown_states, std::set<std::string>{"d wait"}) << "the status dot during the outage";
  EXPECT_EQ(status_states, std::set<std::string>{"waiting"}) << "the control entry's state during the outage";

  std::vector<std::string> states;  // what app_state was told, repeats left out
  std::vector<std::string> awake;
  std::vector<std::pair<double, std::string>> told;
  double first_waiting = -1;  // the episode's first failure
  // From the last state told before the outage on: what came before it (a
  // short wait of a loaded machine's own) is not this episode.
  for (const json& call : seen) {
    if (call["cmd"] == "app_state" && call["t"].get<double>() < episode_at) states = {call["args"]["state"]};
  }
  for (const json& call : seen) {
    if (call["t"].get<double>() < episode_at) continue;
    const std::string cmd = call["cmd"];
    if (cmd == "app_state") {
      const std::string state = call["args"]["state"];
      if (state == "waiting" && first_waiting < 0) {
        const double since = call["held"].is_object() ? call["held"].value("since", 0.0) : 0.0;
        first_waiting = since > 0 ? since : call["t"].get<double>();
      }
      if (states.empty() || states.back() != state) states.push_back(state);
    } else if (cmd == "keep_awake") {
      awake.push_back(call["args"]["state"]);
    } else if (cmd == "notify") {
      told.emplace_back(call["t"].get<double>(), call["args"]["title"].get<std::string>());
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"earning", "waiting", "earning"}))
      << "the state the native side was told, from before the outage to after it";
  EXPECT_EQ(awake, (std::vector<std::string>{"off", "on"})) << "the inhibitor let go once and taken once";
  EXPECT_EQ(notices(), (std::vector<std::string>{kCoordinatorDown, kAgain}));
  EXPECT_EQ(told.size(), 2u);
  if (told.size() == 2) {
    EXPECT_EQ(told[0].second, kCoordinatorDown);
    EXPECT_GE(first_waiting, down_at);
    EXPECT_GE(told[0].first - first_waiting, 10 * kMinute);
    // Ten minutes, and well before the outage's end: a page minute is 0.3 s
    // here, so a loaded machine's late timer may add a few.
    EXPECT_LT(told[0].first - first_waiting, 15 * kMinute) << "the notice comes at ten minutes";
    EXPECT_EQ(told[1].second, kAgain);
  }

  // The states the loop emitted, from the last one before the outage to the
  // third "earning" after it, at the page's time: what the Node tests of
  // core/notices.js replay. A run that emits another sequence of states than
  // the one recorded fails here.
  json looks = json::array();
  for (const json& call : seen) {
    if (call["cmd"] != "app_state") continue;
    looks.push_back({std::llround(call["t"].get<double>()), call["args"]["state"], call["held"]});
  }
  std::size_t from = 0;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i][0].get<double>() < episode_at) from = i;
  }
  json recorded = json::array();
  for (std::size_t i = from; i < looks.size(); ++i) recorded.push_back(looks[i]);
  const json fixture = {
      {"what",
       "The states the worker loop pushed (app_state) through a coordinator down for 30 minutes of the "
       "page's clock, recorded by notice_page_tests' AHalfHourCoordinatorOutageIsOneEpisode: "
       "[the page's clock (ms since the epoch), state, what held the loop]; the outage began at `down`, "
       "the delay before a notice was `delay`."},
      {"down", std::llround(down_at)},
      {"delay", 10 * kMinute},
      {"looks", recorded}};
  if (const char* record = std::getenv("QUILTANE_RECORD_STATES"); record != nullptr && std::string(record) == "1") {
    std::ofstream(kRecordedStates) << fixture.dump(1) << "\n";
  }
  std::ifstream in(kRecordedStates);
  const json kept = json::parse(in, nullptr, false);
  ASSERT_TRUE(kept.is_object()) << kRecordedStates << " is missing or not JSON";
  const auto collapsed = [](const json& list) {
    std::vector<std::string> out;
    for (const json& look : list) {
      if (out.empty() || out.back() != look[1].get<std::string>()) out.push_back(look[1]);
    }
    return out;
  };
  EXPECT_EQ(collapsed(kept["looks"]), collapsed(recorded))
      << "the recorded states differ from this run's: record them again with QUILTANE_RECORD_STATES=1";
}

// A model server that comes back while the coordinator is down does not end
// the episode: the state stays "waiting" until the coordinator answers, the
// notice of the model server stands, and "Earning again" comes once.
TEST_F(NoticeTest, AModelServerBackBeforeTheCoordinatorIsOneEpisode) {
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open(/*shown=*/false);
  set_timing({{"backoffFirst", 100}, {"backoffMax", 400}, {"coordinatorLimit", 1000}});
  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone > 0"));
  watch_calls();
  ASSERT_TRUE(page->wait_until("window.__seen.some((c) => c.cmd === 'app_state')")) << "no task's state pushed";

  model->go_away();
  ASSERT_TRUE(wait_notices(1)) << "no notice of the model server away";
  coordinator->go_away();
  const std::size_t from = line_count();
  ASSERT_TRUE(model->come_back().has_value());
  ASSERT_TRUE(wait_for_line("the local model server at http://127.0.0.1:11434 answers again", from));
  ASSERT_TRUE(page->wait_until("/^The coordinator did not answer/.test($('run-t').textContent)"));
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 2));  // retries, and the notice's delay, go by
  ASSERT_TRUE(coordinator->come_back().has_value());
  ASSERT_TRUE(wait_notices(2)) << "no notice of earning again";
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 2));

  std::vector<std::string> states;
  for (const json& call : page->run("return window.__seen;")) {
    if (call["cmd"] != "app_state") continue;
    if (states.empty() || states.back() != call["args"]["state"]) states.push_back(call["args"]["state"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"earning", "waiting", "earning"}));
  EXPECT_EQ(notices(), (std::vector<std::string>{kAway, kAgain}));
}

// A pause for a while, and Stop, take back the "Not earning" that stands.
TEST_F(NoticeTest, APauseOrStopWithdrawsTheNotice) {
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open(/*shown=*/false);
  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone > 0"));
  for (const char* how : {"pause", "stop"}) {
    SCOPED_TRACE(how);
    const std::size_t before = notices().size();
    const std::size_t closed = closed_notices();
    model->go_away();
    ASSERT_TRUE(wait_notices(before + 1)) << "no notice of the model server away";
    EXPECT_EQ(notices().back(), kAway);
    EXPECT_EQ(closed_notices(), closed);
    page->run(std::string("await testSurface.control({cmd: ") +
              (how == std::string("pause") ? "'pause', minutes: 5" : "'stop'") + "});");
    EXPECT_TRUE(pump_until([&] { return closed_notices() == closed + 1; }, 10s)) << "the notice stands";
    page->pump(std::chrono::milliseconds(kNoticeAfterMs * 2));
    EXPECT_EQ(notices().size(), before + 1) << "nothing more, no \"Earning again\"";
    ASSERT_TRUE(model->come_back().has_value());
    page->run("await testSurface.control({cmd: 'start'});");
    ASSERT_TRUE(page->wait_until("$('run-t').textContent.startsWith('Earning')", 15s));
  }
}

class SystemBusWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    system_bus = new TestBus();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus->address().c_str(), 1);
    app = g_application_new("network.orvik.quiltane.NoticeTest", G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(app, nullptr, nullptr)) {
      g_object_unref(app);
      app = nullptr;
    }
  }
  void TearDown() override {
    delete system_bus;
    system_bus = nullptr;
  }
};

const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new SystemBusWorld);

}  // namespace
}  // namespace quiltane::test
