/*
 * Checks how battery and idle state are found, using private D-Bus daemons, mock services and the
 * X server named by DISPLAY. Address choice is tested first through sources_from; read_battery and
 * read_idle then get hand-built Sources, and commands::power_state() at the end runs on addresses
 * placed in the process environment. Mocks are started, changed and stopped between reads of the
 * same address, so a stale answer shows up as a failure. The later tests hold processes stopped to
 * show that a silent peer costs bounded time and is read again once it resumes.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "answered_within.h"
#include "commands/power_state.h"
#include "dbus_fakes.h"
#include "scoped_env.h"

namespace quiltane::power {
namespace {

using test::MockService;
using test::StoppedProcess;
using test::TestBus;
using namespace std::chrono_literals;

constexpr const char* kMutter = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kMutterPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";

// An unset DISPLAY and an empty one both come back as "", so callers test with empty(). The null
// check is needed because a std::string must not be built from a null pointer.
std::string display() {
  const char* value = std::getenv("DISPLAY");
  return value ? value : "";
}

// ---------------------------------------------------------------- where to look

TEST(PowerSources, FromTheEnvironment) {
  // mkdtemp writes the chosen name over the six X characters, so the template has to be a writable
  // array and not a pointer to a literal.
  char tmpl[] = "/tmp/quiltane-runtime-XXXXXX";
  const std::string runtime = mkdtemp(tmpl);  // holds no "bus" socket
  // Environment is filled by position: system bus address, session bus address, runtime directory,
  // X display, Wayland display, session type. Sources follows as system bus, session bus, X
  // display and the Wayland flag. A missing system address falls back to the well-known socket
  // path, while a missing session address stays nullopt.
  struct Case {
    const char* name;
    Environment env;
    Sources expected;
  } cases[] = {
      {"nothing set", {}, {"unix:path=/var/run/dbus/system_bus_socket", std::nullopt, std::nullopt, false}},
      {"everything set",
       {"unix:path=/s", "unix:path=/u", runtime, ":5", std::nullopt, "x11"},
       {"unix:path=/s", "unix:path=/u", ":5", false}},
      {"empty values count as unset",
       {"", "", "", "", "", ""},
       {"unix:path=/var/run/dbus/system_bus_socket", std::nullopt, std::nullopt, false}},
      {"no session address, no bus socket in the runtime directory",
       {std::nullopt, std::nullopt, runtime, ":1", std::nullopt, std::nullopt},
       {"unix:path=/var/run/dbus/system_bus_socket", std::nullopt, ":1", false}},
      {"a Wayland display",
       {std::nullopt, "unix:path=/u", std::nullopt, ":0", "wayland-0", std::nullopt},
       {"unix:path=/var/run/dbus/system_bus_socket", "unix:path=/u", ":0", true}},
      {"a Wayland session type",
       {std::nullopt, std::nullopt, std::nullopt, ":0", std::nullopt, "wayland"},
       {"unix:path=/var/run/dbus/system_bus_socket", std::nullopt, ":0", true}},
  };
  // Fields are compared one at a time so that a failure names the field as well as the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sources got = sources_from(c.env);
    EXPECT_EQ(got.system_bus, c.expected.system_bus);
    EXPECT_EQ(got.session_bus, c.expected.session_bus);
    EXPECT_EQ(got.x_display, c.expected.x_display);
    EXPECT_EQ(got.wayland, c.expected.wayland);
  }
  rmdir(runtime.c_str());
}

TEST(PowerSources, SessionBusSocketInTheRuntimeDirectory) {
  // dbus-daemon in a directory of its own makes a real socket there; the
  // systemd user bus sits at $XDG_RUNTIME_DIR/bus the same way.
  TestBus bus;
  // The address may carry more after the path, as in "unix:path=/tmp/x,guid=1". The prefix is 10
  // characters and the comma is at 16, so substr(10, 6) gives "/tmp/x". With no comma, find
  // returns npos and the count stays huge, which takes the rest of the string.
  const std::string prefix = "unix:path=";
  ASSERT_TRUE(bus.address().starts_with(prefix)) << bus.address();
  const std::string socket = bus.address().substr(prefix.size(), bus.address().find(',') - prefix.size());
  char tmpl[] = "/tmp/quiltane-runtime-XXXXXX";
  const std::string runtime = mkdtemp(tmpl);
  // The link puts the running daemon's socket under the name "bus" without starting a second
  // daemon there. The expected address below is that of the link, not of its target.
  ASSERT_EQ(symlink(socket.c_str(), (runtime + "/bus").c_str()), 0);
  const Sources got = sources_from({std::nullopt, std::nullopt, runtime, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(got.session_bus, "unix:path=" + runtime + "/bus");
  // The link goes first because rmdir refuses a directory that still has an entry. Unlinking it
  // leaves the daemon's own socket in place.
  unlink((runtime + "/bus").c_str());
  rmdir(runtime.c_str());
}

// ---------------------------------------------------------------- battery

void expect_battery(const Sources& sources, bool known, bool on_battery) {
  const Battery battery = read_battery(sources);
  // Both fields matter: on_battery is false for mains power and also when nothing answered, and
  // only known tells the two apart.
  EXPECT_EQ(battery.known, known);
  EXPECT_EQ(battery.on_battery, on_battery);
}

TEST(Battery, UPowerOnBatteryFollowsItsProperty) {
  TestBus system;
  Sources sources;
  // The same address serves every read in this test, so each change in the result comes from what
  // is on the bus at that moment.
  sources.system_bus = system.address();

  {
    SCOPED_TRACE("a system bus without UPower: unknown, counted as mains power");
    expect_battery(sources, false, false);
  }
  MockService upower(system, MockService::Bus::System, "upower", "org.freedesktop.UPower");
  ASSERT_TRUE(upower.ok());
  {
    SCOPED_TRACE("on mains power");
    expect_battery(sources, true, false);
  }
  // Setting true twice in a row checks that the value itself is reported, not a toggle on each
  // change. The last step leaves it true, which matters once the service stops.
  const struct {
    const char* name;
    bool on_battery;
  } steps[] = {{"unplugged", true}, {"still unplugged", true}, {"plugged in again", false}, {"unplugged again", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Fatal on failure, since the expectation after it means nothing if the mock kept its old
    // value.
    ASSERT_TRUE(test::set_on_battery(system, step.on_battery));
    expect_battery(sources, true, step.on_battery);
  }
  // The bus daemon keeps running and only the service leaves. The last reading was true, so an
  // answer of false and unknown proves that the old value is not kept.
  upower.stop();
  {
    SCOPED_TRACE("UPower gone from the bus");
    expect_battery(sources, false, false);
  }
}

TEST(Battery, StartedOnBattery) {
  TestBus system;
  // The property is true before the first read, so the answer has to come from reading it and
  // cannot depend on having seen it change.
  MockService upower(system, MockService::Bus::System, "upower", "org.freedesktop.UPower", {{"OnBattery", true}});
  ASSERT_TRUE(upower.ok());
  Sources sources;
  sources.system_bus = system.address();
  expect_battery(sources, true, true);
}

TEST(Battery, NoSystemBusAtAll) {
  Sources sources;
  sources.system_bus = "unix:path=/nonexistent/quiltane/system_bus_socket";
  // The steady clock is used because a change of the wall clock would distort the measured time.
  const auto start = std::chrono::steady_clock::now();
  expect_battery(sources, false, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "a missing bus must be found missing at once";
  expect_battery(Sources{}, false, false);
}

// ---------------------------------------------------------------- idle time

std::string idle_text(const std::optional<Idle>& idle) {
  // Joins source and time into one text so that a single comparison covers both: 250 ms from the
  // screen saver gives "screensaver 250", and no answer gives "none".
  return idle ? idle->source + " " + std::to_string(idle->ms) : "none";
}

TEST(IdleTime, SessionBusSourcesInOrderOfPreference) {
  TestBus session;
  Sources sources;
  sources.session_bus = session.address();  // no display: the X server is not asked

  EXPECT_EQ(idle_text(read_idle(sources)), "none") << "a session bus with neither monitor";

  // The less preferred service starts first. When the answer later moves to mutter, that must be
  // due to preference and not to which service came up earlier.
  MockService screensaver(session, MockService::Bus::Session, test::dbusmock_template("freedesktop_screensaver"),
                          kScreenSaver, {{"idletime", 4000}});
  ASSERT_TRUE(screensaver.ok());
  EXPECT_EQ(idle_text(read_idle(sources)), "screensaver 4000");
  ASSERT_TRUE(test::set_mock_idle_ms(session, kScreenSaver, "/org/freedesktop/ScreenSaver", 250));
  EXPECT_EQ(idle_text(read_idle(sources)), "screensaver 250");

  {
    // 123456789012 is above 4294967295, the largest 32-bit value, so a narrower type anywhere on
    // the way would change the number. The mock lives only in this block, and its end takes the
    // name off the bus.
    MockService mutter(session, MockService::Bus::Session, test::dbusmock_template("mutter_idle_monitor"), kMutter,
                       {{"idletime", 123456789012}});
    ASSERT_TRUE(mutter.ok());
    EXPECT_EQ(idle_text(read_idle(sources)), "mutter 123456789012") << "GNOME's monitor comes first";
    ASSERT_TRUE(test::set_mock_idle_ms(session, kMutter, kMutterPath, 17));
    EXPECT_EQ(idle_text(read_idle(sources)), "mutter 17");
  }
  EXPECT_EQ(idle_text(read_idle(sources)), "screensaver 250") << "back to the screen saver once GNOME's is gone";
}

TEST(IdleTime, ScreenSaverOnItsOlderPath) {
  TestBus session;
  // The service name is the usual one, but the object sits at "/ScreenSaver" instead of
  // "/org/freedesktop/ScreenSaver", so a reader that knew only the newer path would report none.
  MockService screensaver(session, MockService::Bus::Session, test::dbusmock_template("freedesktop_screensaver"),
                          kScreenSaver, {{"idletime", 90000}, {"path", "/ScreenSaver"}});
  ASSERT_TRUE(screensaver.ok());
  Sources sources;
  sources.session_bus = session.address();
  EXPECT_EQ(idle_text(read_idle(sources)), "screensaver 90000");
}

// Waits until the X server has seen no input for `ms`; the X idle time then.
std::optional<std::uint64_t> wait_x_idle_at_least(std::uint64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto idle = x11_idle_ms(display());
    // Three ways out: no answer from the server, enough idle time, or 10 s gone by. The last can
    // return a value below `ms`, so callers must check the result again.
    if (!idle || *idle >= ms || std::chrono::steady_clock::now() > deadline) return idle;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(IdleTime, XServerWhenNoSessionBusSourceAnswers) {
  ASSERT_FALSE(display().empty()) << "run through tests/isolated, which starts Xvfb";
  TestBus session;  // a session bus with neither monitor
  Sources sources;
  // The bus is live but empty, so read_idle has to pass over both session services before it
  // reaches the X server.
  sources.session_bus = session.address();
  sources.x_display = display();

  const auto idle = wait_x_idle_at_least(700);
  ASSERT_TRUE(idle.has_value()) << "Xvfb offers MIT-SCREEN-SAVER";
  ASSERT_GE(*idle, 700u);
  const auto via_read = read_idle(sources);
  ASSERT_TRUE(via_read.has_value());
  EXPECT_EQ(via_read->source, "x11");
  // The idle time only grows without input, so this later read cannot fall below the 700 ms
  // already seen.
  EXPECT_GE(via_read->ms, 700u);

  // Input resets it, as a person moving the pointer or typing would.
  for (const char* input : {"mousemove_relative -- 7 5", "key shift"}) {
    SCOPED_TRACE(input);
    // Each round waits afresh because the input of the round before reset the counter. Starting
    // from at least 700 ms is what makes a later reading under 700 ms proof of a reset;
    // value_or(0) turns a missing answer into a failure.
    ASSERT_GE(wait_x_idle_at_least(700).value_or(0), 700u);
    // std::system returns 0 only if the shell ran xdotool and it succeeded, so a missing tool
    // fails here and not as a wrong idle time.
    ASSERT_EQ(std::system((std::string("xdotool ") + input).c_str()), 0);
    const auto after = read_idle(sources);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->source, "x11");
    EXPECT_LT(after->ms, 700u);
  }

  MockService mutter(session, MockService::Bus::Session, test::dbusmock_template("mutter_idle_monitor"), kMutter,
                     {{"idletime", 5}});
  ASSERT_TRUE(mutter.ok());
  EXPECT_EQ(idle_text(read_idle(sources)), "mutter 5") << "a session-bus source wins over the X server";
}

// The X server's process: the peer of a connection to its local socket.
pid_t x_server_pid(const std::string& display) {
  // For ":5.1" the colon is at 0 and the dot at 2, so one character from position 1 is taken: "5".
  // Without a dot, find gives npos, the count is huge and everything after the colon is taken.
  const std::string number = display.substr(display.find(':') + 1, display.find('.') - display.find(':') - 1);
  const std::string path = "/tmp/.X11-unix/X" + number;
  // The socket file is tried first, then the abstract socket of the same name, because a server
  // may listen on either one.
  for (const bool abstract : {false, true}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name begins with a zero byte. The structure is zeroed, so copying from index 1
    // leaves that byte in place.
    std::copy(path.begin(), path.end(), address.sun_path + (abstract ? 1 : 0));
    // The length must be exact: in an abstract name every counted byte is part of the name, so
    // passing the full structure size would ask for a different socket. The extra 1 covers the
    // leading zero byte.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool found = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    // Closed on both outcomes, before the return and before the next attempt opens its own
    // descriptor.
    close(fd);
    if (found) return peer.pid;
  }
  // Zero means that neither socket answered. Callers must reject it, since kill() takes pid 0 to
  // mean the caller's own process group.
  return 0;
}

// An X server that does not answer costs a poll the query's limit, whether
// the connection is made already or is to be made; the query left behind is
// not repeated meanwhile, and once the server answers again so does the query.
TEST(IdleTime, AnXServerThatDoesNotAnswerCostsTheLimit) {
  ASSERT_FALSE(display().empty()) << "run through tests/isolated, which starts Xvfb";
  const pid_t server = x_server_pid(display());
  ASSERT_GT(server, 0) << "the X server's process was not found";
  struct Case {
    const char* name;
    std::string display;
  } cases[] = {
      {"the connection made before", display()},
      {"a connection to be made", display() + ".0"},  // another name for the same screen: connects anew
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Besides proving that the server answers, this makes the connection under the plain display
    // name, which the first case then uses.
    ASSERT_TRUE(x11_idle_ms(display()).has_value()) << "the server answers before it is stopped";
    StoppedProcess stopped(server);
    ASSERT_TRUE(stopped.stopped());
    // The first poll may use up its 300 ms limit and gets 2 s to allow for a loaded machine. The
    // second must return within 100 ms, less than the limit, so it cannot have waited on the
    // server again.
    for (int poll = 0; poll < 2; ++poll) {
      const auto idle = test::answered_within<std::optional<std::uint64_t>>(
          [&] { return x11_idle_ms(c.display, 300ms); }, 10s, [&] { stopped.resume(); });
      ASSERT_TRUE(idle.has_value()) << "poll " << poll << " did not answer within 10 s";
      EXPECT_FALSE(idle->value.has_value()) << "poll " << poll;
      EXPECT_LT(idle->took, poll == 0 ? 2s : 100ms) << "poll " << poll;
    }
    stopped.resume();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<std::uint64_t> again;
    // The first call after the resume may still come back empty while the earlier query is
    // outstanding, so an empty answer is retried every 20 ms for up to 10 s.
    while (!(again = x11_idle_ms(c.display)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(again.has_value()) << "the query did not answer again once the server did";
  }
  // The stalled polls pass 300 ms of their own and say nothing about this constant, so its value
  // is pinned separately.
  EXPECT_EQ(kXIdleLimit, 1s);
}

TEST(IdleTime, NoSourceAnswers) {
  struct Case {
    const char* name;
    Sources sources;
  } cases[] = {
      {"nothing at all", {}},
      {"a display that does not exist", {std::nullopt, std::nullopt, ":987", false}},
      {"a session bus that does not exist", {std::nullopt, "unix:path=/nonexistent/quiltane/bus", std::nullopt, false}},
      {"a Wayland session: its X server sees only X clients", {std::nullopt, std::nullopt, display(), true}},
  };
  // The Wayland case uses the display the other tests reach, so its "none" has to come from the
  // wayland flag and not from an absent server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idle_text(read_idle(c.sources)), "none");
  }
}

// ---------------------------------------------------------------- the command

TEST(PowerStateCommand, ReadsTheProcessEnvironment) {
  TestBus system, session;
  MockService upower(system, MockService::Bus::System, "upower", "org.freedesktop.UPower", {{"OnBattery", true}});
  MockService mutter(session, MockService::Bus::Session, test::dbusmock_template("mutter_idle_monitor"), kMutter,
                     {{"idletime", 180000}});
  ASSERT_TRUE(upower.ok() && mutter.ok());
  // The variables must be in place before the call. The second half changes the session address
  // and expects a new result, so the environment has to be read on every call and not once per
  // process.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
  EXPECT_EQ(
      commands::power_state(),
      nlohmann::json({{"on_battery", true}, {"battery_known", true}, {"idle_ms", 180000}, {"idle_source", "mutter"}}));

  // The two halves now fail differently: the system bus still runs but has lost its service, while
  // the session address points at no socket at all.
  upower.stop();
  mutter.stop();
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quiltane/bus", 1);
  // A copy is taken before unsetenv, and DISPLAY is removed because a reachable X server would
  // otherwise supply an idle time where null is expected.
  const std::string saved_display = display();
  unsetenv("DISPLAY");
  EXPECT_EQ(commands::power_state(),
            nlohmann::json(
                {{"on_battery", false}, {"battery_known", false}, {"idle_ms", nullptr}, {"idle_source", nullptr}}));
  // Put back for tests that need the X server later in the same process. If it was unset before,
  // it becomes empty, which display() treats alike.
  setenv("DISPLAY", saved_display.c_str(), 1);
}

// ---------------------------------------------------------------- sources that never answer

using test::answered_within;
using test::ScopedEnv;

// Scheduling on a loaded machine, on top of the command's own limit; the
// total stays under the 3 s the page gives a poll.
constexpr auto kSlack = 500ms;
// Stops the build if the limit grows too far: at 2500 ms the sum would be exactly 3 s and no
// longer below it.
static_assert(kPowerStateBusLimit + kSlack < 3s);

// A bus daemon or the services on it stop answering, held stopped: the bus
// keeps its socket and the services their names. power_state answers within
// its limit with what it knows (nothing), and reads the sources again once
// they answer. Without the limit it waits for every call's own time-out in
// turn, or for ever on a connection being made to a bus that never answers.
TEST(PowerStateCommand, AnswersWithinItsLimitWhenNothingAnswers) {
  // Chooses which process is held stopped on each side: the services behind the bus, or the bus
  // daemon itself.
  enum class Silent { services, bus };
  struct Case {
    const char* name;
    Silent system, session;
    bool polled_before;  // the connections to both buses are already made and kept
  } cases[] = {
      {"services that keep their names and never answer", Silent::services, Silent::services, true},
      {"buses that stop answering after a poll", Silent::bus, Silent::bus, true},
      {"buses that never answer: the connections cannot be made", Silent::bus, Silent::bus, false},
      {"a system bus that never answers, session services that never answer", Silent::bus, Silent::services, false},
      {"services on the system bus, a session bus that never answers", Silent::services, Silent::bus, false},
  };
  const nlohmann::json answering = {
      {"on_battery", true}, {"battery_known", true}, {"idle_ms", 5}, {"idle_source", "mutter"}};
  const nlohmann::json nothing_known = {
      {"on_battery", false}, {"battery_known", false}, {"idle_ms", nullptr}, {"idle_source", nullptr}};
  const ScopedEnv no_display("DISPLAY", std::nullopt);  // D-Bus alone: the X server is not asked

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pair of buses, so a case that was not polled before does not find a
    // connection left by an earlier one.
    TestBus system, session;
    MockService upower(system, MockService::Bus::System, "upower", "org.freedesktop.UPower", {{"OnBattery", true}});
    MockService mutter(session, MockService::Bus::Session, test::dbusmock_template("mutter_idle_monitor"), kMutter,
                       {{"idletime", 5}});
    // Its 7 ms is never an expected result, because mutter's 5 wins whenever both answer. It runs
    // so that the fallback source is silent too.
    MockService screensaver(session, MockService::Bus::Session, test::dbusmock_template("freedesktop_screensaver"),
                            kScreenSaver, {{"idletime", 7}});
    ASSERT_TRUE(upower.ok() && mutter.ok() && screensaver.ok());
    const ScopedEnv system_address("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    const ScopedEnv session_address("DBUS_SESSION_BUS_ADDRESS", session.address());
    // Checks that all sources work before they are stopped, and leaves the connections made for
    // the case that needs them.
    if (c.polled_before) {
      ASSERT_EQ(commands::power_state(), nlohmann::json(answering));
    }

    // Declared after the buses and mocks, so it is destroyed before them on every way out,
    // including a failed assertion.
    std::vector<std::unique_ptr<StoppedProcess>> held;
    if (c.system == Silent::bus) {
      held.push_back(std::make_unique<StoppedProcess>(system.pid()));
    } else {
      held.push_back(std::make_unique<StoppedProcess>(upower.pid()));
    }
    if (c.session == Silent::bus) {
      held.push_back(std::make_unique<StoppedProcess>(session.pid()));
    } else {
      // Both session services have to stop. With only mutter held, the screen saver could still
      // answer and idle_ms would be 7 instead of null.
      held.push_back(std::make_unique<StoppedProcess>(mutter.pid()));
      held.push_back(std::make_unique<StoppedProcess>(screensaver.pid()));
    }
    for (const auto& process : held) ASSERT_TRUE(process->stopped());
    // May run more than once on the same processes: it is handed to answered_within and also
    // called directly below.
    const auto resume_all = [&] {
      for (const auto& process : held) process->resume();
    };

    // The result has two layers: the outer optional is empty if no answer came within 10 s, and
    // the inner CommandResult holds either the JSON or an error. Each is checked before it is
    // opened.
    const auto got = answered_within<CommandResult>([] { return commands::power_state(); }, 10s, resume_all);
    ASSERT_TRUE(got.has_value()) << "power_state had not answered after 10 s";
    ASSERT_TRUE(got->value.has_value()) << got->value.error();
    EXPECT_EQ(*got->value, nothing_known);
    EXPECT_LT(got->took, kPowerStateBusLimit + kSlack) << "power_state took " << got->took.count() << " ms";

    resume_all();
    // Asked once, with no retry loop, so the first poll after the resume must already give the
    // full answer.
    EXPECT_EQ(commands::power_state(), nlohmann::json(answering)) << "the sources answer again";
  }
}

}  // namespace
}  // namespace quiltane::power
