#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "answered_within.h"
#include "commands/keep_awake.h"
#include "dbus_fakes.h"
#include "scoped_env.h"

extern char** environ;

namespace quiltane::awake {
namespace {

using test::Inhibitor;
using test::MockService;
using test::ScopedEnv;
using test::StoppedProcess;
using test::TestBus;
using namespace std::chrono_literals;

constexpr const char* kLogind = "org.freedesktop.login1";
const Inhibitor kOurs = {"idle:sleep", "ORVIK Quiltane", "earning on the local model", "block"};

// A command's answer as text, for readable failures: its JSON, or "error: "
// and its error.
std::string text(const CommandResult& result) { return result ? result->dump() : "error: " + result.error(); }

// Scheduling on a loaded machine, on top of the command's own limit.
constexpr auto kSlack = 500ms;

// Waits until the mock's inhibitors are `wanted`; the last list seen.
std::vector<Inhibitor> wait_inhibitors(const TestBus& bus, const std::vector<Inhibitor>& wanted,
                                       std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = test::logind_inhibitors(bus).value_or(std::vector<Inhibitor>{{"ListInhibitors failed"}});
    if (now == wanted || std::chrono::steady_clock::now() >= deadline) return now;
    std::this_thread::sleep_for(20ms);
  }
}

// A process of our own that outlives the descriptor's close in this process.
class Child {
 public:
  Child() {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class KeepAwake : public ::testing::Test {
 protected:
  void TearDown() override { release(); }
};

TEST_F(KeepAwake, HoldsOneInhibitorUntilLetGo) {
  TestBus system;
  MockService logind(system, MockService::Bus::System, "logind", kLogind);
  ASSERT_TRUE(logind.ok()) << "dbusmock's logind did not come up";
  const ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", system.address());

  EXPECT_EQ(text(commands::keep_awake_available()), "true");
  ASSERT_EQ(test::logind_inhibitors(system), std::vector<Inhibitor>{});

  EXPECT_EQ(text(commands::keep_awake("on")), "true");
  EXPECT_EQ(test::logind_inhibitors(system), std::vector<Inhibitor>{kOurs}) << "Inhibit's four arguments";
  EXPECT_TRUE(held());

  EXPECT_EQ(text(commands::keep_awake("on")), "true") << "on when held";
  EXPECT_EQ(test::logind_inhibitors(system), std::vector<Inhibitor>{kOurs}) << "on when held asks for no second one";

  {
    // A program started while it is held does not keep it.
    const Child child;
    ASSERT_TRUE(child.running());
    EXPECT_EQ(text(commands::keep_awake("off")), "false");
    EXPECT_FALSE(held());
    EXPECT_EQ(wait_inhibitors(system, {}), std::vector<Inhibitor>{}) << "off closes the descriptor";
  }
  EXPECT_EQ(text(commands::keep_awake("off")), "false") << "off when none is held";

  EXPECT_EQ(text(commands::keep_awake("on")), "true") << "on again";
  EXPECT_EQ(test::logind_inhibitors(system), std::vector<Inhibitor>{kOurs});
  EXPECT_EQ(text(commands::keep_awake("off")), "false");
  EXPECT_EQ(wait_inhibitors(system, {}), std::vector<Inhibitor>{});

  EXPECT_EQ(text(commands::keep_awake("yes")), "error: keep_awake takes the state on or off");
}

// A system bus without logind, and no system bus at all: the box is not
// offered, and "on" says why. Both are found at once.
TEST_F(KeepAwake, WithoutLogindItIsNotAvailable) {
  TestBus system;
  struct Case {
    const char* name;
    std::string address;
    const char* failure;
  } cases[] = {
      {"a system bus without logind", system.address(), kNoLogind},
      {"no system bus", "unix:path=/nonexistent/quiltane/system_bus_socket", kNoSystemBus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", c.address);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text(commands::keep_awake_available()), "false");
    EXPECT_EQ(text(commands::keep_awake("on")), std::string("error: ") + c.failure);
    EXPECT_FALSE(held());
    EXPECT_EQ(text(commands::keep_awake("off")), "false");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBusLimit) << "a missing bus or name is found missing at once";
  }
}

// A bus daemon or logind that stops answering, held stopped: the bus keeps
// its socket and logind its name. Each command answers within its limit,
// holding nothing; an inhibitor logind hands out after the command gave up
// is not kept.
TEST_F(KeepAwake, AnswersWithinItsLimitWhenNothingAnswers) {
  enum class Silent { logind, bus };
  struct Case {
    const char* name;
    Silent silent;
    bool available;  // what keep_awake_available answers meanwhile
    const char* failure;
  } cases[] = {
      {"logind keeps its name and never answers", Silent::logind, true, kLogindNoAnswer},
      {"a system bus that never answers", Silent::bus, false, kBusNoAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBus system;
    MockService logind(system, MockService::Bus::System, "logind", kLogind);
    ASSERT_TRUE(logind.ok());
    const ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    StoppedProcess frozen(c.silent == Silent::bus ? system.pid() : logind.pid());
    ASSERT_TRUE(frozen.stopped());
    const auto resume = [&] { frozen.resume(); };

    const auto available =
        test::answered_within<CommandResult>([] { return commands::keep_awake_available(); }, 10s, resume);
    ASSERT_TRUE(available.has_value()) << "keep_awake_available had not answered after 10 s";
    EXPECT_EQ(text(available->value), c.available ? "true" : "false");
    EXPECT_LT(available->took, kBusLimit + kSlack) << "keep_awake_available took " << available->took.count() << " ms";

    const auto on = test::answered_within<CommandResult>([] { return commands::keep_awake("on"); }, 10s, resume);
    ASSERT_TRUE(on.has_value()) << "keep_awake had not answered after 10 s";
    EXPECT_EQ(text(on->value), std::string("error: ") + c.failure);
    EXPECT_LT(on->took, kBusLimit + kSlack) << "keep_awake took " << on->took.count() << " ms";
    EXPECT_FALSE(held());

    frozen.resume();
    EXPECT_EQ(wait_inhibitors(system, {}), std::vector<Inhibitor>{}) << "a late inhibitor is let go";
    EXPECT_EQ(text(commands::keep_awake("on")), "true") << "once they answer again";
    EXPECT_EQ(test::logind_inhibitors(system), std::vector<Inhibitor>{kOurs});
    release();
  }
}

}  // namespace
}  // namespace quiltane::awake
