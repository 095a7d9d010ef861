// Where bubblewrap cannot run (run through tests/page/without_bwrap, which
// puts a bubblewrap that fails as a forbidding kernel makes it fail in place
// of /usr/bin/bwrap): WebKit would end the program at its first web process,
// so the program leaves the sandbox off, says so once on standard error and
// in the page's Activity log, and works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "page_harness.h"
#include "shell/guards/sandbox_probe.h"

namespace quiltane::test {
namespace {

TEST(WithoutBubblewrap, TheProgramStartsAndSaysSoOnce) {
  const SandboxProbe probe = probe_sandbox();
  ASSERT_FALSE(probe.runs) << "/usr/bin/bwrap runs here: the test must run through without_bwrap";
  // The first sentence of the stand-in's error, as bubblewrap words it.
  const std::string note =
      "WebKit's sandbox is off: bubblewrap cannot run here (bwrap: No permissions to create new namespace, likely "
      "because the kernel does not allow non-privileged user namespaces)";
  ASSERT_EQ(sandbox_off_note(probe.reason), note);

  // Standard error into a file while two windows start, as the program's and a second one.
  const std::filesystem::path dir = make_temp_dir();
  const std::string err_path = (dir / "stderr").string();
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, STDERR_FILENO);
  close(file);
  {
    PageHarness first;
    PageHarness second;
    for (PageHarness* page : {&first, &second}) {
      EXPECT_FALSE(webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(page->view())));
      const std::string line =
          "[...testSurface.logBox.querySelectorAll('.l')].find((l) => l.lastElementChild.textContent === " +
          nlohmann::json(note).dump() + ")";
      EXPECT_TRUE(page->wait_until(line)) << "the Activity log does not say so";
      EXPECT_EQ(page->run("return " + line + ".lastElementChild.className;"), "er");
      // The page works: the bridge answers.
      EXPECT_EQ(page->run("return await __NATIVE__.core.invoke('local_admit', { url: 'http://127.0.0.1:1/' });"),
                nullptr);
      for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
    }
  }
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(err_path);
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  const std::string line = note + "\n";
  const auto at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said more than once: " << err;
}

}  // namespace
}  // namespace quiltane::test
