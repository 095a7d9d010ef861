// The sandbox probe asks bubblewrap for what WebKit itself asks it for. Run
// through tests/page/with_recording_bwrap, whose bubblewrap writes down each
// run's arguments before it runs the real one: the probe's run and those of
// WebKit's own web processes, started by a real web view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "page_harness.h"
#include "shell/guards/sandbox_probe.h"

namespace quiltane::test {
namespace {

using Call = std::vector<std::string>;

std::vector<Call> recorded_calls(const std::filesystem::path& dir) {
  std::vector<Call> calls;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().has_extension()) continue;  // a run's file while it is written, or its --args
    std::ifstream in(entry.path());
    Call call;
    for (std::string line; std::getline(in, line);) call.push_back(line);
    calls.push_back(std::move(call));
  }
  return calls;
}

// The namespaces a run asks for: its --unshare-… options.
std::set<std::string> namespaces(const Call& call) {
  std::set<std::string> out;
  for (const auto& arg : call) {
    if (arg.starts_with("--unshare-")) out.insert(arg);
  }
  return out;
}

std::string text(const Call& call) {
  std::string out;
  for (const auto& arg : call) out += arg + " ";
  return out;
}

bool runs_web_process(const Call& call) {
  return std::any_of(call.begin(), call.end(),
                     [](const std::string& arg) { return arg.find("WebKitWebProcess") != std::string::npos; });
}

TEST(WebKitsBubblewrap, TheProbeAsksForTheNamespacesWebKitAsksFor) {
  const char* record = std::getenv("QUILTANE_BWRAP_RECORD");
  ASSERT_NE(record, nullptr) << "run through tests/page/with_recording_bwrap";
  const std::filesystem::path dir = record;

  const SandboxProbe probe = probe_sandbox();
  if (!probe.runs) GTEST_SKIP() << sandbox_off_note(probe.reason);
  const std::vector<Call> probed = recorded_calls(dir);
  ASSERT_EQ(probed.size(), 1u) << "the probe ran bubblewrap other than once";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());

  {
    PageHarness page;
    ASSERT_TRUE(webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(page.view())));
    EXPECT_EQ(page.run("return 1 + 1;"), 2) << "the page's web process does not run";
  }
  std::vector<Call> web_processes;
  for (const Call& call : recorded_calls(dir)) {
    if (runs_web_process(call)) web_processes.push_back(call);
  }
  ASSERT_FALSE(web_processes.empty()) << "WebKit ran no web process through bubblewrap";
  for (const Call& web : web_processes) {
    SCOPED_TRACE("WebKit: " + text(web));
    EXPECT_FALSE(namespaces(web).empty());
    EXPECT_EQ(namespaces(probed.front()), namespaces(web)) << "the probe: " << text(probed.front());
  }
}

}  // namespace
}  // namespace quiltane::test
