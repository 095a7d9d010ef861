// The sandbox probe: bubblewrap run as WebKit needs it, and the reason given
// where it cannot run. The failing programs are scripts of the test's own.
#include "shell/guards/sandbox_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "answered_within.h"

namespace quiltane {
namespace {

using namespace std::chrono_literals;

class SandboxProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quiltane-probe-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(SandboxProbeTest, ReasonsWhereBubblewrapCannotRun) {
  const std::string proxy = script("proxy", "exit 0");
  struct Case {
    const char* name;
    std::string bubblewrap;
    std::string proxy;
    std::string reason;
  } cases[] = {
      {"bubblewrap missing", (dir_ / "none").string(), proxy, (dir_ / "none").string() + " is not installed"},
      {"the D-Bus proxy missing", script("ok", "exit 0"), (dir_ / "no-proxy").string(),
       (dir_ / "no-proxy").string() + " is not installed"},
      {"bubblewrap's first line of error",
       script("refuses",
              "echo >&2; echo 'bwrap: Creating new namespace failed: Operation not permitted  ' >&2; "
              "echo second >&2; exit 1"),
       proxy, "bwrap: Creating new namespace failed: Operation not permitted"},
      {"its first sentence, without the pointer to more",
       script("no-userns",
              "echo 'bwrap: No permissions to create new namespace, likely because the kernel does not allow "
              "non-privileged user namespaces. See <https://deb.li/bubblewrap>.' >&2; exit 1"),
       proxy,
       "bwrap: No permissions to create new namespace, likely because the kernel does not allow non-privileged user "
       "namespaces"},
      {"a long line cut", script("long", "printf 'bwrap: %0250d\\n' 0 >&2; exit 1"), proxy,
       "bwrap: " + std::string(190, '0') + "…"},
      {"a failure without a word", script("silent", "exit 3"), proxy, "bubblewrap exited with status 3"},
      {"a crash", script("crashes", "kill -SEGV $$"), proxy, "bubblewrap was ended by signal 11"},
  };
  for (const Case& c : cases) {
    const SandboxProbe probe = probe_sandbox(c.bubblewrap, c.proxy);
    EXPECT_FALSE(probe.runs) << c.name;
    EXPECT_EQ(probe.reason, c.reason) << c.name;
  }
}

// A bubblewrap held up (a hung mount, a stalled filesystem) is ended at the
// limit, with what it started, and the sandbox counts as unable to run.
TEST_F(SandboxProbeTest, ABubblewrapThatHangsIsEndedAtTheLimit) {
  const std::string pid_file = (dir_ / "pid").string();
  const std::string hangs = script("hangs", "echo $$ > " + pid_file + "; sleep 60 & wait");
  const std::string proxy = script("proxy", "exit 0");
  const auto probed = test::answered_within<SandboxProbe>([&] { return probe_sandbox(hangs, proxy, 300ms); }, 20s,
                                                          [&] {
                                                            int pid = 0;
                                                            std::ifstream(pid_file) >> pid;
                                                            if (pid > 0) kill(-pid, SIGKILL);
                                                          });
  ASSERT_TRUE(probed.has_value()) << "the probe did not end within 20 s";
  EXPECT_FALSE(probed->value.runs);
  EXPECT_EQ(probed->value.reason, "bubblewrap did not finish within 300 ms");
  EXPECT_LT(probed->took, 5s);
  EXPECT_EQ(std::chrono::milliseconds(kSandboxProbeLimit), 5s);
}

// The real bubblewrap, where it runs: a machine or container that forbids it
// is no fault of the program, and the test says what it found.
TEST_F(SandboxProbeTest, TheInstalledBubblewrap) {
  const SandboxProbe probe = probe_sandbox();
  if (!probe.runs) GTEST_SKIP() << sandbox_off_note(probe.reason);
  EXPECT_TRUE(probe.reason.empty());
}

TEST(SandboxNote, Wording) {
  EXPECT_EQ(sandbox_off_note("bwrap: No permissions to create new namespace"),
            "WebKit's sandbox is off: bubblewrap cannot run here (bwrap: No permissions to create new namespace)");
}

}  // namespace
}  // namespace quiltane
