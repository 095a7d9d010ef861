// "When to earn": starting on its own after a restart, the autostart entry
// behind "Start with my session", the pauses on battery power and while the
// computer is in use, the hours the user earns in (the page's clock moved
// through testSurface.clock), and keeping the computer awake while earning,
// in the real page against the real sources: UPower and logind (python3-dbusmock's
// upower and logind templates) on a private system bus given to the page as
// DBUS_SYSTEM_BUS_ADDRESS, GNOME's idle monitor (our dbusmock template) on
// the world's session bus, and the Xvfb display's MIT-SCREEN-SAVER
// extension. The worker runs against a substitute
// coordinator and a stub model server, as in the worker tests.
//
// ctest runs this program in three worlds (when_to_earn.cmake), told apart by
// QUILTANE_WHEN_WORLD: unset, the default world; "read-only-autostart", where
// the autostart directory is a read-only mount; "no-sources", a Wayland
// session type (the X server's idle time does not count there) with no system
// bus, so that neither battery state, idle time nor logind is available.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "dbus_fakes.h"
#include "worker_fixture.h"

namespace quiltane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kBatteryText = "Paused: running on battery power";
const std::string kInUseText = "Paused: the computer is in use";
const std::string kOutsideHoursText = "Paused: outside your hours (22:00\u201307:00)";
const std::string kRunningText = "Earning. Waiting for tasks and running them on your model.";
const std::string kNoLogindText = "Not available: this computer has no logind.";
const Inhibitor kOurs = {"idle:sleep", "ORVIK Quiltane", "earning on the local model", "block"};
const std::string kNextPath = "/v1/worker/next";
const std::string kRegisterPath = "/v1/worker/register";
constexpr const char* kMutter = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kMutterPath = "/org/gnome/Mutter/IdleMonitor/Core";

std::string world() {
  const char* value = std::getenv("QUILTANE_WHEN_WORLD");
  return value ? value : "";
}

// The private system bus of the default world, set as the page's system bus
// before any page exists.
TestBus* system_bus = nullptr;

class SystemBusWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    if (world().empty()) {
      system_bus = new TestBus();
      setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus->address().c_str(), 1);
    } else {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quiltane/system_bus_socket", 1);
    }
  }
  void TearDown() override {
    delete system_bus;
    system_bus = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const kSystemBusWorld =
    ::testing::AddGlobalTestEnvironment(new SystemBusWorld);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path autostart_entry() {
  return fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart/network.orvik.quiltane.desktop";
}

class WhenToEarn : public WorkerTest {
 protected:
  void SetUp() override {
    if (!world().empty()) GTEST_SKIP() << "for the default world";
  }
  void TearDown() override {
    WorkerTest::TearDown();
    mutter.reset();
    upower.reset();
    logind.reset();
  }

  void start_upower() {
    upower = std::make_unique<MockService>(*system_bus, MockService::Bus::System, "upower", "org.freedesktop.UPower");
    ASSERT_TRUE(upower->ok()) << "dbusmock's upower did not come up";
  }

  void start_logind() {
    logind = std::make_unique<MockService>(*system_bus, MockService::Bus::System, "logind", "org.freedesktop.login1");
    ASSERT_TRUE(logind->ok()) << "dbusmock's logind did not come up";
  }

  // Waits until logind holds our inhibitor (`held`) or none; what it holds then.
  std::vector<Inhibitor> wait_held(bool held, std::chrono::milliseconds timeout = 10s) {
    const std::vector<Inhibitor> wanted = held ? std::vector<Inhibitor>{kOurs} : std::vector<Inhibitor>{};
    std::vector<Inhibitor> now;
    pump_until(
        [&] {
          now = logind_inhibitors(*system_bus).value_or(std::vector<Inhibitor>{{"ListInhibitors failed"}});
          return now == wanted;
        },
        timeout);
    return now;
  }

  void start_mutter(std::uint64_t idle_ms) {
    session_bus = std::make_unique<TestBus>(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    mutter =
        std::make_unique<MockService>(*session_bus, MockService::Bus::Session, dbusmock_template("mutter_idle_monitor"),
                                      kMutter, json{{"idletime", idle_ms}});
    ASSERT_TRUE(mutter->ok()) << "the idle monitor mock did not come up";
  }

  void set_idle(std::uint64_t ms) { ASSERT_TRUE(set_mock_idle_ms(*session_bus, kMutter, kMutterPath, ms)); }

  // Asks for the power state now instead of at the next poll.
  void poll_power() { page->run("await testSurface.pollPower();"); }

  std::string status() { return page->run("return $('run-t').textContent;").get<std::string>(); }

  bool checked(const std::string& id) { return page->run("return $(" + js(id) + ").checked;") == true; }

  // Clicks a box of the section as a person does, when it is not as wanted.
  void tick(const std::string& id, bool on) {
    page->run("const box = $(" + js(id) + "); if (box.checked !== " + (on ? "true" : "false") + ") box.click();");
  }

  // Types a number into the idle minutes and leaves the field.
  void type_minutes(const std::string& text) {
    page->run("const f = $('e-idlemin'); f.value = " + js(text) +
              "; f.dispatchEvent(new Event('input', {bubbles: true}));"
              " f.dispatchEvent(new Event('change', {bubbles: true}));");
  }

  std::string stored(const std::string& name) {
    const json value = page->run("return localStorage.getItem(" + js(name) + ");");
    return value.is_null() ? "<none>" : value.get<std::string>();
  }

  std::size_t count(const std::string& path) { return requests_to(path).size(); }

  // Sets the page's clock to the local time of day `hms` ("HH:MM:SS") today;
  // it runs on from there when `running`, else it stands still.
  void set_clock(const std::string& hms, bool running) {
    page->run("const [h, m, s] = " + js(hms) +
              ".split(':').map(Number); const at = new Date(); at.setHours(h, m, s, 0);"
              " const t = at.getTime(), from = Date.now();"
              " testSurface.clock.now = " +
              (running ? "() => t + (Date.now() - from);" : "() => t;"));
  }

  // Puts a value in a time field as a person's typing gives it (a time input
  // holds "" for anything that is not a time), then leaves it with `leave`
  // ("change" or "blur").
  void type_time(const std::string& id, const std::string& text, const std::string& leave) {
    page->run("const f = $(" + js(id) + "); f.value = " + js(text) +
              "; f.dispatchEvent(new Event('input', {bubbles: true}));"
              " f.dispatchEvent(new Event(" +
              js(leave) + ", {bubbles: " + (leave == "change" ? "true" : "false") + "}));");
  }

  bool wait_answered(std::size_t from, std::chrono::milliseconds timeout = 15s) {
    return wait_for_line("  answered: ", from, timeout);
  }

  // Shows that the worker asks for no task for a while: pauses re-check
  // every second, so this spans at least one check.
  void expect_no_new_task(const char* why) {
    const std::size_t nexts = count(kNextPath);
    page->pump(2000ms);
    EXPECT_EQ(count(kNextPath), nexts) << why;
  }

  std::unique_ptr<TestBus> session_bus;
  std::unique_ptr<MockService> upower, mutter, logind;
};

// ---------------------------------------------------------------------------
// The section's settings

TEST_F(WhenToEarn, SettingsAreSavedAtOnceAndRestored) {
  start_logind();  // "Keep the computer awake while earning" is offered
  open_page();     // no model server: the first detection fails and no model is set

  const json at_load = page->run(R"JS(return {
    open: $('e-when').open,
    boxes: ['e-autorun', 'e-session', 'e-onbattery', 'e-inuse', 'e-keep', 'e-awake'].map((id) => $(id).checked),
    minutes: $('e-idlemin').value,
    stored: Object.keys(localStorage).filter((k) => !/^qn_e-(id|base|model|vision|imgbase|imgmodel)$/.test(k)),
  };)JS");
  EXPECT_EQ(at_load["open"], false);
  EXPECT_EQ(at_load["boxes"], json({false, false, true, false, true, false}));
  EXPECT_EQ(at_load["minutes"], "3");
  EXPECT_EQ(at_load["stored"], json::array()) << "nothing of the section is stored before a change";

  tick("e-autorun", true);
  tick("e-onbattery", false);
  tick("e-inuse", true);
  tick("e-keep", false);
  tick("e-awake", true);
  EXPECT_EQ(stored("qn_e-autorun"), "true");
  EXPECT_EQ(stored("qn_e-onbattery"), "false");
  EXPECT_EQ(stored("qn_e-inuse"), "true");
  EXPECT_EQ(stored("qn_e-keep"), "false");
  EXPECT_EQ(stored("qn_e-awake"), "true");

  // How typed minutes count is in tests/page_logic/pause.test.mjs (idleMinutes).
  struct Minutes {
    const char* typed;
    const char* shown;  // after leaving the field
  } minutes[] = {{"abc", "3"}, {"7", "7"}};
  for (const auto& m : minutes) {
    SCOPED_TRACE(m.typed);
    type_minutes(m.typed);
    EXPECT_EQ(page->run("return $('e-idlemin').value;"), m.shown);
    EXPECT_EQ(stored("qn_e-idlemin"), m.shown);
  }

  page->reload();
  ASSERT_TRUE(wait_for_line("did not start on its own: no text model is set", 0, 10s))
      << "a restart with the box ticked and no text model";
  const json restored = page->run(
      "return [['e-autorun', 'e-session', 'e-onbattery', 'e-inuse', 'e-keep', 'e-awake'].map((id) => $(id).checked), "
      "$('e-idlemin').value, testSurface.running];");
  EXPECT_EQ(restored, json({{true, false, false, true, false, true}, "7", false}));
}

// ---------------------------------------------------------------------------
// Start earning when the program starts

TEST_F(WhenToEarn, ARestartWithTheBoxTickedEarnsWithoutAClick) {
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"r1","ask":"first after restart"}])"));
  open_page();
  tick("e-autorun", true);
  ASSERT_EQ(count(kRegisterPath), 0u);

  page->reload();
  ASSERT_TRUE(wait_answered(0, 20s)) << "no answered task after the restart";
  const auto all = lines();
  std::vector<std::string> texts;
  for (const auto& l : all) texts.push_back(l.text);
  const auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].starts_with(prefix)) return static_cast<long>(i);
    }
    return -1L;
  };
  const long found = at("found "), own = at("started on its own: "), starting = at("starting worker"),
             registered = at("registered as ");
  ASSERT_GE(found, 0);
  ASSERT_GE(own, 0);
  EXPECT_EQ(texts[own], "started on its own: \"Start earning when the program starts\" is ticked");
  EXPECT_EQ(all[own].kind, "ok");
  EXPECT_LT(found, own) << "it starts once the first detection is done";
  EXPECT_LT(own, starting);
  EXPECT_LT(starting, registered);
  EXPECT_EQ(look(), running_look());
  EXPECT_EQ(coordinator->results().size(), 1u);

  // Unticked, a restart stays idle.
  tick("e-autorun", false);
  page->reload();
  ASSERT_TRUE(wait_for_line("found ", 0, 10s));
  page->pump(1500ms);
  EXPECT_EQ(look(), idle_look());
  EXPECT_EQ(count(kRegisterPath), 1u) << "registered again without a click";
}

// Started on its own, nobody may be watching, and the network may come up
// after the session: a coordinator that cannot be reached yet is asked again
// after growing pauses (a clicked Start goes idle instead; see the worker
// tests). The failure is logged once, the status line names the retry, and
// Stop still ends the worker at once.
TEST_F(WhenToEarn, StartedOnItsOwnItWaitsForACoordinatorItCannotReachYet) {
  start_model();
  open_page();
  tick("e-autorun", true);
  const std::string retrying =
      "/^The coordinator did not answer as it should\\. Asking again at .+\\.$/.test($('run-t').textContent)"
      " && $('run-d').className === 'd wait'";
  const auto failures_logged = [&] {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.text.starts_with("register failed: ") ? 1 : 0;
    return n;
  };

  // Stop during the wait.
  page->reload();
  ASSERT_TRUE(wait_for_line("register failed: ", 0, 15s));
  ASSERT_TRUE(page->wait_until(retrying, 5s)) << status();
  page->run("$('e-toggle').click();");
  ASSERT_TRUE(wait_loop_ended());
  EXPECT_EQ(look(), idle_look());

  // Left alone: quiet retries, then work once the coordinator is up.
  page->reload();
  ASSERT_TRUE(wait_for_line("register failed: ", 0, 15s));
  ASSERT_TRUE(page->wait_until(retrying, 5s)) << status();
  const std::string first_retry = status();
  ASSERT_TRUE(page->wait_until("$('run-t').textContent !== " + js(first_retry) + " && " + retrying, 10s))
      << "no second retry: " << status();
  EXPECT_EQ(failures_logged(), 1u);
  start_coordinator(ojson::parse(R"([{"taskId":"late1","ask":"after the network came up"}])"));
  ASSERT_TRUE(wait_answered(0, 20s)) << "no answered task once the coordinator was up";
  EXPECT_EQ(failures_logged(), 1u);
  EXPECT_EQ(count(kRegisterPath), 1u);
  EXPECT_EQ(coordinator->results().size(), 1u);
}

// ---------------------------------------------------------------------------
// Start with my session

TEST_F(WhenToEarn, StartWithMySessionIsTheAutostartEntry) {
  open_page();
  const fs::path entry = autostart_entry();
  ASSERT_FALSE(fs::exists(entry));
  EXPECT_FALSE(checked("e-session"));

  tick("e-session", true);
  ASSERT_TRUE(page->wait_until("!$('e-session').disabled"));
  EXPECT_TRUE(checked("e-session"));
  ASSERT_TRUE(fs::exists(entry));
  struct stat st {};
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string text = read_file(entry);
  const int valid = std::system(("desktop-file-validate '" + entry.string() + "'").c_str());
  EXPECT_EQ(valid, 0) << text;
  // The page runs in this test program, installed nowhere: it is started by its absolute path, in the background.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("\nExec=" + self + " --background\n"), std::string::npos) << text;

  tick("e-session", false);
  ASSERT_TRUE(page->wait_until("!$('e-session').disabled"));
  EXPECT_FALSE(checked("e-session"));
  EXPECT_FALSE(fs::exists(entry)) << "unticking removes the entry";

  // The entry is the truth: added or removed outside, the box follows.
  std::ofstream(entry) << text;
  page->run("window.dispatchEvent(new Event('focus'));");
  EXPECT_TRUE(page->wait_until("$('e-session').checked", 5s)) << "an entry added outside";
  fs::remove(entry);
  page->run("window.dispatchEvent(new Event('focus'));");
  EXPECT_TRUE(page->wait_until("!$('e-session').checked", 5s)) << "an entry removed outside";
  std::ofstream(entry) << text;
  page->reload();
  EXPECT_TRUE(page->wait_until("$('e-session').checked", 5s)) << "at start";
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=x\nExec=x\nHidden=true\n";
  page->reload();
  page->pump(500ms);
  EXPECT_FALSE(checked("e-session")) << "a hidden entry is switched off";

  EXPECT_EQ(page->run("return Object.keys(localStorage).filter((k) => /session|autostart/.test(k));"), json::array())
      << "local storage plays no part";
  fs::remove(entry);
}

TEST(WhenToEarnReadOnly, AReadOnlyAutostartDirectoryLeavesTheBoxUnticked) {
  if (world() != "read-only-autostart") GTEST_SKIP() << "for the world with a read-only autostart directory";
  PageHarness page;
  ASSERT_TRUE(page.wait_until("document.readyState === 'complete'"));
  page.run("$('e-session').click();");
  ASSERT_TRUE(page.wait_until("!$('e-session').disabled"));
  EXPECT_EQ(page.run("return $('e-session').checked;"), false);
  const json line = page.run(
      "const l = [...document.querySelectorAll('#log .l')].map((l) => l.lastElementChild)"
      ".find((s) => s.textContent.startsWith('autostart: '));"
      "return l ? [l.textContent, l.className] : null;");
  ASSERT_TRUE(line.is_array()) << "no log line for the failure";
  EXPECT_EQ(line[1], "er");
  const std::string text = line[0];
  EXPECT_NE(text.find(autostart_entry().string()), std::string::npos) << text;
  EXPECT_NE(text.find("Read-only file system"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(autostart_entry()));
  for (const auto& e : page.page_errors()) ADD_FAILURE() << "page error: " << e;
}

// ---------------------------------------------------------------------------
// Pause on battery power

TEST_F(WhenToEarn, PausesOnBatteryAndResumesOnMainsPower) {
  start_upower();
  // Quick tasks take 100 ms: at full speed the worker would fill the log to
  // its 300 lines before the first pause, and lines are found by position.
  start_model(json::parse(R"({"rules":[{"match":{"user_contains":"slow"},"delay_ms":2500,"content":"slow answer"},)"
                          R"({"match":{"path":"/v1/chat/completions"},"delay_ms":100,"echo":true}]})"));
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open_page();
  EXPECT_EQ(page->run("return $('e-battery-note').hidden;"), true) << "UPower answers";

  click_toggle();
  ASSERT_TRUE(wait_answered(0));

  // Unplugged: the next poll (every 3 s) finds it; no new task within 12 s.
  {
    SCOPED_TRACE("unplugged");
    ASSERT_TRUE(set_on_battery(*system_bus, true));
    const auto unplugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(kBatteryText), 12s));
    const auto nexts = count(kNextPath);
    page->pump(2000ms);
    EXPECT_EQ(count(kNextPath), nexts) << "a task was asked for while paused";
    const auto paused_after = std::chrono::steady_clock::now() - unplugged;
    EXPECT_LT(paused_after, 12s);
    EXPECT_EQ(look().button, "Stop earning") << "a pause is not a stop";
    EXPECT_EQ(page->run("return testSurface.running;"), true);
  }

  // Plugged in: work resumes by itself within 20 s.
  {
    SCOPED_TRACE("plugged in");
    ASSERT_TRUE(set_on_battery(*system_bus, false));
    const std::size_t from = line_count();
    ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(kRunningText), 20s));
    EXPECT_TRUE(wait_answered(from, 20s));
  }

  // A task in hand when the power goes: it finishes and is posted, then the pause.
  {
    SCOPED_TRACE("task in hand");
    set_tasks(ojson::parse(R"([{"taskId":"slow-1","ask":"slow please"},{"taskId":"after-1","ask":"after"}])"));
    const std::size_t from = line_count();
    ASSERT_TRUE(wait_for_line("task slow-1", from, 10s));
    ASSERT_TRUE(set_on_battery(*system_bus, true));
    poll_power();
    ASSERT_TRUE(wait_for_line("  answered: slow answer", from, 10s)) << "the task in hand was lost";
    ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(kBatteryText), 5s));
    expect_no_new_task("after the task in hand");
    const auto all = lines();
    for (std::size_t i = from; i < all.size(); ++i) EXPECT_FALSE(all[i].text.starts_with("task after-1")) << all[i];
    bool posted = false;
    for (const auto& r : coordinator->results()) posted = posted || r["taskId"] == "slow-1";
    EXPECT_TRUE(posted);
  }

  // Stop while paused stops; mains power then does not start it again.
  {
    SCOPED_TRACE("stop while paused");
    click_toggle();
    EXPECT_EQ(look(), idle_look());
    ASSERT_TRUE(wait_loop_ended(5s));
    ASSERT_TRUE(set_on_battery(*system_bus, false));
    poll_power();
    expect_no_new_task("a pause ending must not un-stop the worker");
    EXPECT_EQ(look(), idle_look());
  }

  // Started on battery: it registers, then waits; unticking the box lets it work.
  {
    SCOPED_TRACE("start on battery, then untick");
    ASSERT_TRUE(set_on_battery(*system_bus, true));
    poll_power();
    const std::size_t from = line_count();
    click_toggle();
    ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(kBatteryText), 5s));
    expect_no_new_task("started on battery");
    tick("e-onbattery", false);
    ASSERT_TRUE(wait_for_line("  answered: after", from, 10s));
    EXPECT_EQ(status(), kRunningText);
  }

  // UPower gone: the control says so, and the machine counts as on mains power.
  {
    SCOPED_TRACE("no UPower");
    tick("e-onbattery", true);
    upower->stop();
    poll_power();
    EXPECT_EQ(page->run("return [$('e-battery-note').hidden, $('e-battery-note').textContent];"),
              json({false, "Battery state is not available."}));
    set_tasks(ojson::parse(R"([{"taskId":"mains","ask":"on mains"}])"));
    const std::size_t from = line_count();
    EXPECT_TRUE(wait_for_line("  answered: on mains", from, 10s));
  }

  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
  // None of the section's settings went to the coordinator.
  for (const ojson& r : coordinator->requests()) {
    const std::string sent = r["query"].get<std::string>() + r["body"].get<std::string>();
    for (const char* word : {"battery", "idle", "autorun", "session", "inuse", "qn_"}) {
      EXPECT_EQ(sent.find(word), std::string::npos) << word << " in " << r.dump();
    }
  }
}

// ---------------------------------------------------------------------------
// Pause while I use the computer

// A power_state that stops answering cannot hold the worker: each poll gives
// up after its limit. On battery, the polls that time out keep the pause;
// once they have failed for powerKeep nothing is known of the battery, which
// counts as mains power, as without UPower.
TEST_F(WhenToEarn, PowerPollsThatHangFailSafe) {
  start_upower();
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open_page();
  set_timing({{"powerLimit", 300}, {"powerKeep", 4000}, {"idlePause", 200}});
  click_toggle();
  ASSERT_TRUE(wait_answered(0));
  ASSERT_TRUE(set_on_battery(*system_bus, true));
  poll_power();
  ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(kBatteryText), 5s));

  page->run(R"JS(
    const real = testSurface.invoke;
    window.__powerAsked = 0;
    testSurface.invoke = (cmd, args) => {
      if (cmd !== 'power_state') return real(cmd, args);
      window.__powerAsked += 1;
      return new Promise(() => {});
    };
  )JS");
  const auto t0 = std::chrono::steady_clock::now();
  poll_power();  // a poll that never answers still ends
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(page->run("return window.__powerAsked;"), 1);
  EXPECT_EQ(status(), kBatteryText) << "a poll that timed out keeps the last answer";
  expect_no_new_task("on battery, with a poll that timed out");

  // Later polls are asked again rather than waiting on the hung one; after
  // powerKeep the battery state is unknown and work goes on.
  const std::size_t from = line_count();
  ASSERT_TRUE(wait_answered(from, 15s));
  EXPECT_GE(page->run("return window.__powerAsked;").get<int>(), 2);
  EXPECT_EQ(page->run("return $('e-battery-note').hidden;"), false) << "battery state is not available";
  EXPECT_EQ(look(), running_look());
}

// A system bus that answers nothing (its daemon held stopped) from the
// page's start: the first power poll, which the worker waits for, still ends,
// and with no pause box ticked the worker earns as if nothing were wrong.
TEST_F(WhenToEarn, ABusThatNeverAnswersHoldsNoWorkWithoutPauses) {
  start_upower();
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open_page();
  tick("e-onbattery", false);
  StoppedProcess frozen(system_bus->pid());
  ASSERT_TRUE(frozen.stopped());
  page->reload();
  click_toggle();
  EXPECT_TRUE(wait_answered(0, 10s)) << "no task answered within 10 s";
  frozen.resume();
}

// Start or Stop pressed before the first detection is done: the start on
// launch leaves the worker as the user set it.
TEST_F(WhenToEarn, StartAndStopBeforeTheFirstDetectionWin) {
  start_model(json::parse(R"({"rules":[{"match":{"path":"/api/tags"},"delay_ms":1500}]})"));
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"));
  open_page();
  tick("e-autorun", true);
  page->reload();
  click_toggle();
  click_toggle();
  ASSERT_TRUE(wait_for_line("found ", 0, 10s));
  page->pump(1500ms);
  const auto all = lines();
  for (const auto& l : all) EXPECT_FALSE(l.text.starts_with("started on its own")) << l;
  EXPECT_EQ(look(), idle_look());
}

// The entry is read again at each focus of the window: a read that fails is
// logged once, not at every focus, and again only when it fails otherwise.
TEST_F(WhenToEarn, AFailingReadOfTheEntryIsLoggedOnce) {
  start_model();
  open_page();
  page->run(R"JS(
    const real = testSurface.invoke;
    window.__entryError = 'command autostart_get failed: no entry for you';
    testSurface.invoke = (cmd, args) => cmd === 'autostart_get' ? Promise.reject(window.__entryError) : real(cmd, args);
  )JS");
  const auto focus_and_settle = [&] {
    page->run(
        "window.dispatchEvent(new Event('focus'));"
        " await new Promise((resolve) => setTimeout(resolve, 0));");
  };
  const std::size_t from = line_count();
  for (int i = 0; i < 3; ++i) focus_and_settle();
  page->run("window.__entryError = 'command autostart_get failed: another fault';");
  focus_and_settle();
  focus_and_settle();
  const auto all = lines();
  std::vector<std::string> failures;
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i].text.starts_with("autostart: ")) failures.push_back(all[i].text);
  }
  EXPECT_EQ(failures, (std::vector<std::string>{"autostart: command autostart_get failed: no entry for you",
                                                "autostart: command autostart_get failed: another fault"}));
}

TEST_F(WhenToEarn, PausesWhileTheComputerIsInUse) {
  start_mutter(0);
  // 100 ms a task, so that the log stays below its 300 lines (lines are found by position).
  start_model(json::parse(R"({"rules":[{"match":{"path":"/v1/chat/completions"},"delay_ms":100,"echo":true}]})"));
  start_coordinator(ojson::parse(R"([{"taskId":"u","ask":"use"}])"), "", true);
  open_page();
  EXPECT_EQ(page->run("return [testSurface.power.idle_source, $('e-inuse').disabled, $('e-idle-note').hidden];"),
            json({"mutter", false, true}));

  click_toggle();
  ASSERT_TRUE(wait_answered(0));
  EXPECT_EQ(status(), kRunningText) << "unticked, input does not matter";

  // The idle time against the minutes, case by case, is in
  // tests/page_logic/pause.test.mjs (pauseReason).
  struct Step {
    const char* name;
    std::uint64_t idle_ms;
    const char* minutes;
    bool paused;
  } steps[] = {
      {"in use, 3 minutes", 0, "3", true},
      {"idle for more than 3 minutes", 190000, "3", false},
      {"in use again", 2000, "10", true},
  };
  tick("e-inuse", true);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    set_idle(step.idle_ms);
    type_minutes(step.minutes);
    poll_power();
    const std::size_t from = line_count();
    if (step.paused) {
      ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(kInUseText), 10s));
      expect_no_new_task(step.name);
    } else {
      ASSERT_TRUE(wait_answered(from, 10s));
      EXPECT_EQ(status(), kRunningText);
    }
  }

  // Unticked while in use: work goes on at once.
  {
    SCOPED_TRACE("unticked");
    const std::size_t from = line_count();
    tick("e-inuse", false);
    ASSERT_TRUE(wait_answered(from, 10s));
  }

  // Without GNOME's monitor the X server's idle time serves.
  mutter->stop();
  poll_power();
  EXPECT_EQ(page->run("return [testSurface.power.idle_source, $('e-inuse').disabled];"), json({"x11", false}));
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
}

// ---------------------------------------------------------------------------
// Keep the computer awake while earning

// logind holds the program's inhibitor exactly while the worker earns on
// mains power with the box ticked: it is let go on each pause, on battery
// power, while the worker waits for its model server, when the box is
// unticked, and on Stop. The native side is called only when that changes.
TEST_F(WhenToEarn, KeepsTheComputerAwakeExactlyWhileEarning) {
  start_upower();
  start_logind();
  start_model(json::parse(R"({"rules":[{"match":{"path":"/v1/chat/completions"},"delay_ms":300,"echo":true}]})"));
  start_coordinator(ojson::parse(R"([{"taskId":"k","ask":"awake"}])"), "", true);
  open_page();
  EXPECT_EQ(page->run("return [$('e-awake').checked, $('e-awake').disabled, $('e-awake-note').hidden];"),
            json({false, false, true}))
      << "off by default, and offered where logind is";
  page->run(R"JS(
    const real = testSurface.invoke;
    window.__awakeCalls = [];
    testSurface.invoke = (cmd, args) => {
      if (cmd === 'keep_awake') window.__awakeCalls.push(args.state);
      return real(cmd, args);
    };
  )JS");
  const auto calls = [&] { return page->run("return window.__awakeCalls;"); };
  // Tasks answered from now on, counted rather than found in the log.
  const auto wait_tasks = [&](int more) {
    const int done = page->run("return testSurface.tasksDone;").get<int>();
    return page->wait_until("testSurface.tasksDone >= " + std::to_string(done + more), 15s);
  };

  click_toggle();
  ASSERT_TRUE(wait_tasks(1));
  EXPECT_EQ(wait_held(false, 0ms), std::vector<Inhibitor>{}) << "earning, the box unticked";

  tick("e-awake", true);
  EXPECT_EQ(stored("qn_e-awake"), "true");
  EXPECT_EQ(wait_held(true), std::vector<Inhibitor>{kOurs}) << "earning, the box ticked";
  {
    SCOPED_TRACE("tasks go on: the status line is drawn again and again, the inhibitor asked for once");
    ASSERT_TRUE(wait_tasks(3));
    EXPECT_EQ(calls(), json({"on"}));
  }

  // Each way out of earning lets go, and earning again holds it again.
  // `held` is the status line's text while out of earning, or its start.
  const auto let_go_and_back = [&](const char* name, const std::string& held, const std::function<void()>& leave,
                                   const std::function<void()>& come_back) {
    SCOPED_TRACE(name);
    leave();
    ASSERT_TRUE(page->wait_until("$('run-t').textContent.startsWith(" + js(held) + ")", 15s)) << status();
    EXPECT_EQ(wait_held(false), std::vector<Inhibitor>{});
    come_back();
    ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(kRunningText), 20s)) << status();
    EXPECT_EQ(wait_held(true), std::vector<Inhibitor>{kOurs});
  };
  let_go_and_back(
      "paused for a while", "Paused until ",
      [&] { page->run("await testSurface.control({ cmd: 'pause', minutes: 30 });"); },
      [&] { page->run("await testSurface.control({ cmd: 'resume' });"); });
  let_go_and_back(
      "paused on battery", kBatteryText,
      [&] {
        ASSERT_TRUE(set_on_battery(*system_bus, true));
        poll_power();
      },
      [&] {
        ASSERT_TRUE(set_on_battery(*system_bus, false));
        poll_power();
      });
  {
    SCOPED_TRACE("earning on battery power, the pause on battery unticked");
    tick("e-onbattery", false);
    ASSERT_TRUE(set_on_battery(*system_bus, true));
    poll_power();
    EXPECT_EQ(wait_held(false), std::vector<Inhibitor>{});
    EXPECT_TRUE(wait_tasks(1)) << "the worker earns on";
    EXPECT_EQ(status(), kRunningText);
    ASSERT_TRUE(set_on_battery(*system_bus, false));
    poll_power();
    EXPECT_EQ(wait_held(true), std::vector<Inhibitor>{kOurs});
  }
  let_go_and_back(
      "waiting for the model server", "Waiting for the local model server at http://127.0.0.1:11434\u2026",
      [&] { model->go_away(); }, [&] { ASSERT_TRUE(model->come_back().has_value()); });
  {
    SCOPED_TRACE("the box unticked, then ticked again");
    tick("e-awake", false);
    EXPECT_EQ(wait_held(false), std::vector<Inhibitor>{});
    tick("e-awake", true);
    EXPECT_EQ(wait_held(true), std::vector<Inhibitor>{kOurs});
  }
  {
    SCOPED_TRACE("Stop");
    click_toggle();
    EXPECT_EQ(look(), idle_look());
    EXPECT_EQ(wait_held(false), std::vector<Inhibitor>{});
  }
  EXPECT_EQ(calls(), json({"on", "off", "on", "off", "on", "off", "on", "off", "on", "off", "on", "off"}))
      << "called only when the wanted value changed";
  ASSERT_TRUE(wait_loop_ended());
}

// A keep_awake that fails is logged once, not at each change between
// earning and not, and again only when it fails otherwise.
TEST_F(WhenToEarn, AFailureToKeepAwakeIsLoggedOnce) {
  start_logind();
  start_model(json::parse(R"({"rules":[{"match":{"path":"/v1/chat/completions"},"delay_ms":300,"echo":true}]})"));
  start_coordinator(ojson::parse(R"([{"taskId":"f","ask":"fails"}])"), "", true);
  open_page();
  page->run(R"JS(
    const real = testSurface.invoke;
    window.__awakeError = 'logind refused: not you';
    window.__awakeCalls = 0;
    testSurface.invoke = (cmd, args) => {
      if (cmd !== 'keep_awake') return real(cmd, args);
      window.__awakeCalls += 1;
      return args.state === 'on' ? Promise.reject(window.__awakeError) : real(cmd, args);
    };
  )JS");
  tick("e-awake", true);
  click_toggle();
  const auto pause_and_resume = [&] {
    page->run(
        "await testSurface.control({ cmd: 'pause', minutes: 5 });"
        " await testSurface.control({ cmd: 'resume' });");
  };
  const auto failures = [&] {
    std::vector<LogLine> found;
    for (const auto& l : lines()) {
      if (l.text.starts_with("keep awake: ")) found.push_back(l);
    }
    return found;
  };
  ASSERT_TRUE(page->wait_until("window.__awakeCalls === 1", 15s)) << "no keep_awake call once earning";
  ASSERT_TRUE(wait_for_line("keep awake: "));
  for (int i = 0; i < 3; ++i) pause_and_resume();
  page->run("window.__awakeError = 'no answer from logind within 1 s';");
  for (int i = 0; i < 2; ++i) pause_and_resume();
  ASSERT_TRUE(page->wait_until("window.__awakeCalls === 11"));
  ASSERT_TRUE(wait_for_line("keep awake: no answer"));
  page->run("testSurface.log('after');");  // every earlier line is written by now
  const auto found = failures();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "keep awake: logind refused: not you");
  EXPECT_EQ(found[0].kind, "er");
  EXPECT_EQ(found[1].text, "keep awake: no answer from logind within 1 s");
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
  EXPECT_EQ(logind_inhibitors(*system_bus), std::vector<Inhibitor>{});
}

// ---------------------------------------------------------------------------
// Earn only between

// The hours against the page's clock: outside them the worker asks for no
// task; at their start it carries on by itself; at their end the task in
// hand finishes and no new one is taken. The times as typed, kept and
// restored. Which times of day are in, case by case, is in
// tests/page_logic/hours.test.mjs (withinHours).
TEST_F(WhenToEarn, EarnsOnlyBetweenTheChosenHours) {
  // Quick tasks take 100 ms, so that the log stays below its 300 lines (lines are found by position).
  start_model(json::parse(R"({"rules":[{"match":{"user_contains":"slow"},"delay_ms":2500,"content":"slow answer"},)"
                          R"({"match":{"path":"/v1/chat/completions"},"delay_ms":100,"echo":true}]})"));
  start_coordinator(ojson::parse(R"([{"taskId":"h","ask":"quick"}])"), "", true);
  open_page();
  EXPECT_EQ(page->run("return [$('e-hours').checked, $('e-hours-from').value, $('e-hours-to').value,"
                      " $('e-hours-note').hidden];"),
            json({false, "22:00", "07:00", true}));
  page->run(R"JS(
    window.__pushes = [];
    const passOn = testSurface.invoke;
    testSurface.invoke = (cmd, args) => {
      if (cmd === 'app_state') window.__pushes.push(args);
      return passOn(cmd, args);
    };
  )JS");

  // Noon, outside 22:00 to 07:00: Start registers and asks for no task.
  {
    SCOPED_TRACE("outside the hours");
    set_clock("12:00:00", false);
    tick("e-hours", true);
    EXPECT_EQ(stored("qn_e-hours"), "true");
    click_toggle();
    ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(kOutsideHoursText), 10s)) << status();
    EXPECT_EQ(count(kRegisterPath), 1u);
    expect_no_new_task("outside the hours");
    EXPECT_EQ(count(kNextPath), 0u);
    EXPECT_EQ(look(), (Look{"Stop earning", true, "d wait", kOutsideHoursText})) << "a pause is not a stop";
    const json answer = page->run("return await testSurface.control({cmd: 'status'});");
    EXPECT_EQ(answer["status"]["state"], "paused");
    EXPECT_EQ(answer["status"]["reason"], kOutsideHoursText);
    EXPECT_EQ(page->run("const p = window.__pushes.at(-1); return [p.state, p.title.split(' · ')[0], p.paused];"),
              json({"paused", "Paused", "false"}))
        << "app_state";
  }

  // A second before the start it still waits; from there, on a running
  // clock, it carries on by itself at 22:00.
  {
    SCOPED_TRACE("the start");
    set_clock("21:59:59", false);
    expect_no_new_task("a second before the start");
    EXPECT_EQ(count(kNextPath), 0u);
    set_clock("21:59:59", true);
    ASSERT_TRUE(wait_answered(0, 15s)) << status();
    EXPECT_EQ(status(), kRunningText);
  }

  // The end comes while a task is in hand: it finishes and is posted, then no new task.
  {
    SCOPED_TRACE("the end, a task in hand");
    set_tasks(ojson::parse(R"([{"taskId":"slow-1","ask":"slow please"},{"taskId":"after-1","ask":"after"}])"));
    const std::size_t from = line_count();
    ASSERT_TRUE(wait_for_line("task slow-1", from, 10s));
    set_clock("07:00:00", false);
    ASSERT_TRUE(wait_for_line("  answered: slow answer", from, 10s)) << "the task in hand was lost";
    ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(kOutsideHoursText), 5s)) << status();
    expect_no_new_task("after the end");
    const auto all = lines();
    for (std::size_t i = from; i < all.size(); ++i) EXPECT_FALSE(all[i].text.starts_with("task after-1")) << all[i];
    bool posted = false;
    for (const auto& r : coordinator->results()) posted = posted || r["taskId"] == "slow-1";
    EXPECT_TRUE(posted);
  }

  // The times as typed: a value that is not a time gives the last valid one
  // back when the field is left; a time counts at once and is saved.
  struct Typed {
    const char* field;
    const char* typed;
    const char* leave;
    const char* shown;   // in the field afterwards
    const char* stored;  // its qn_ entry
    bool all_day;        // the hint beside the fields
    const char* line;    // the status line then; "" for earning
  } typed[] = {
      {"e-hours-from", "", "change", "22:00", "22:00", false, "Paused: outside your hours (22:00\u201307:00)"},
      {"e-hours-from", "abc", "blur", "22:00", "22:00", false, "Paused: outside your hours (22:00\u201307:00)"},
      {"e-hours-from", "09:30", "change", "09:30", "09:30", false, "Paused: outside your hours (09:30\u201307:00)"},
      {"e-hours-to", "25:00", "change", "07:00", "07:00", false, "Paused: outside your hours (09:30\u201307:00)"},
      {"e-hours-to", "09:30", "change", "09:30", "09:30", true, ""},
      {"e-hours-to", "17:05", "blur", "17:05", "17:05", false, "Paused: outside your hours (09:30\u201317:05)"},
  };
  for (const Typed& t : typed) {
    SCOPED_TRACE(std::string(t.field) + " " + t.typed);
    type_time(t.field, t.typed, t.leave);
    EXPECT_EQ(page->run("return $(" + js(t.field) + ").value;"), json(t.shown));
    EXPECT_EQ(stored(std::string("qn_") + t.field), t.stored);
    EXPECT_EQ(page->run("return $('e-hours-note').hidden;"), !t.all_day);
    const std::string text = t.line;
    if (text.empty()) {
      // Same start and end: all day, so the task that waited is taken.
      const std::size_t from = line_count();
      ASSERT_TRUE(wait_for_line("  answered: after", from, 10s)) << status();
    } else {
      ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(text), 10s)) << status();
    }
  }
  EXPECT_EQ(page->run("return $('e-hours-note').textContent;"), "Same start and end: all day.");

  click_toggle();
  ASSERT_TRUE(wait_loop_ended());

  // Restored after a restart.
  page->reload();
  ASSERT_TRUE(page->wait_until("document.readyState === 'complete'"));
  EXPECT_EQ(page->run("return [$('e-hours').checked, $('e-hours-from').value, $('e-hours-to').value,"
                      " $('e-hours-note').hidden];"),
            json({true, "09:30", "17:05", true}));

  // None of it went to the coordinator.
  for (const ojson& r : coordinator->requests()) {
    const std::string sent = r["query"].get<std::string>() + r["body"].get<std::string>();
    for (const char* word : {"hours", "22:00", "07:00", "09:30", "17:05", "qn_"}) {
      EXPECT_EQ(sent.find(word), std::string::npos) << word << " in " << r.dump();
    }
  }
}

// ---------------------------------------------------------------------------
// Neither source available

TEST(WhenToEarnWithoutSources, ControlsSayWhatTheyCannotKnowAndDoNotPause) {
  if (world() != "no-sources") GTEST_SKIP() << "for the world without battery state or idle time";
  tools::StubModelOptions model_options;
  model_options.port = kModelPort;
  tools::StubModelServer model(std::move(model_options));
  ASSERT_TRUE(model.start().has_value());
  tools::CoordinatorOptions coordinator_options;
  coordinator_options.port = kCoordinatorPort;
  coordinator_options.tasks = ojson::parse(R"([{"taskId":"n","ask":"no sources"}])");
  tools::SubstituteCoordinator coordinator(std::move(coordinator_options));
  ASSERT_TRUE(coordinator.start().has_value());

  auto page = std::make_unique<PageHarness>();
  ASSERT_TRUE(
      page->wait_until("Array.from(document.querySelectorAll('#log .l')).some((l) => "
                       "l.lastElementChild.textContent.startsWith('found '))"));
  page->run("await testSurface.pollPower();");
  ASSERT_TRUE(page->wait_until("$('e-awake').disabled")) << "the box stays offered without logind";
  EXPECT_EQ(page->run(R"JS(return {
    battery: [$('e-battery-note').hidden, $('e-battery-note').textContent],
    idle: [$('e-inuse').disabled, $('e-idlemin').disabled, $('e-idle-note').hidden, $('e-idle-note').textContent],
    awake: [$('e-awake').disabled, $('e-awake-note').hidden, $('e-awake-note').textContent],
  };)JS"),
            json({{"battery", {false, "Battery state is not available."}},
                  {"idle", {true, true, false, "Idle time is not available on this desktop."}},
                  {"awake", {true, false, kNoLogindText}}}));

  // The boxes ticked from an earlier run: neither pause can hold the worker
  // back, and keeping awake, not offered, asks nothing and logs nothing.
  page->run(
      "localStorage.setItem('qn_e-inuse', 'true'); localStorage.setItem('qn_e-onbattery', 'true');"
      " localStorage.setItem('qn_e-awake', 'true');");
  page->reload();
  ASSERT_TRUE(page->wait_until("$('e-inuse').checked && $('e-awake').checked && $('e-model').value !== ''"));
  page->run("$('e-toggle').click();");
  EXPECT_TRUE(
      page->wait_until("Array.from(document.querySelectorAll('#log .l')).some((l) => "
                       "l.lastElementChild.textContent === '  answered: no sources')",
                       15s));
  EXPECT_EQ(page->run("return Array.from(document.querySelectorAll('#log .l'))"
                      ".map((l) => l.lastElementChild.textContent).filter((t) => t.startsWith('keep awake'));"),
            json::array());
  for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
  page.reset();
}

}  // namespace
}  // namespace quiltane::test
