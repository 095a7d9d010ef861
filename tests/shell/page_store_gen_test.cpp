// The page build step (quiltane-page-store-gen) run as the build runs it, on a
// module tree of its own: the page it writes holds a bundle that runs in
// JavaScriptCore, the web view's engine, and a broken tree fails the step.
#include <sys/wait.h>
#include <unistd.h>

#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_tree.h"
#include "shell/page_build/page_policy.h"

namespace quiltane {
namespace {

using testing::ModuleTree;
using testing::read_text;

struct Finished {
  int status;  // the exit status, -1 when it did not exit
  std::string errors;
};

// Runs the build step with `args` and waits for it to end.
Finished run_page_store_gen(std::vector<std::string> args) {
  int err[2];
  if (pipe(err) != 0) return {-1, "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    std::vector<char*> argv{const_cast<char*>(QUILTANE_PAGE_STORE_GEN)};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(QUILTANE_PAGE_STORE_GEN, argv.data());
    _exit(127);
  }
  close(err[1]);
  Finished finished{-1, {}};
  char buffer[4096];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) finished.errors.append(buffer, n);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) finished.status = WEXITSTATUS(status);
  return finished;
}

const std::string kMarkup = "<!DOCTYPE html>\n<script>\n<!-- @inline page.js -->\n</script>\n";

// A JavaScript value as text, evaluated in `context`.
std::string evaluate(JSCContext* context, const std::string& code) {
  g_autoptr(JSCValue) value = jsc_context_evaluate(context, code.data(), static_cast<gssize>(code.size()));
  if (JSCException* exception = jsc_context_get_exception(context)) {
    return std::string("exception: ") + jsc_exception_get_message(exception);
  }
  g_autofree char* text = jsc_value_to_string(value);
  return text;
}

TEST(PageStoreGen, WritesThePageAsServedWithABundleThatRuns) {
  ModuleTree tree({
      {"index.html", kMarkup},
      {"core/text.js",
       "const prefix = 'answer: ';\nexport function answerLine(text) {\n  return prefix + text;\n}\n"
       "export const COORD = 'https://coordinator.orvik.network';\n"},
      {"io/address.js",
       "import { COORD as base } from '../core/text.js';\nexport const health = () => base + '/health';\n"},
      {"main.js",
       "import { answerLine } from './core/text.js';\nimport { health } from './io/address.js';\n"
       "globalThis.result = JSON.stringify([answerLine('yes'), health()]);\n"},
  });
  const auto run = [&tree](const std::string& out) {
    return run_page_store_gen(
        {(tree / out).string(), (tree / "index.html").string(), "--bundle", "page.js", (tree / "main.js").string(),
         "--replace", "https://coordinator.orvik.network=http://127.0.0.1:9", "--connect", "http://127.0.0.1:9/api",
         "--write-page", (tree / (out + ".html")).string(), "--write-policy", (tree / (out + ".csp")).string()});
  };
  const Finished first = run("first.cpp");
  ASSERT_EQ(first.status, 0) << first.errors;

  const std::string page = read_text(tree / "first.cpp.html");
  const std::string open = "<script>\n", close = "</script>\n";
  const auto start = page.find(open) + open.size();
  ASSERT_TRUE(page.starts_with("<!DOCTYPE html>\n" + open) && page.ends_with(close)) << page;
  const std::string script = page.substr(start, page.size() - close.size() - start);

  g_autoptr(JSCContext) context = jsc_context_new();
  EXPECT_EQ(evaluate(context, script), "undefined");
  // The build's address replaced the production one before the page was written.
  EXPECT_EQ(evaluate(context, "result"), R"(["answer: yes","http://127.0.0.1:9/health"])");
  // Only the entry's own assignment reaches the global object.
  EXPECT_EQ(evaluate(context, "[typeof prefix, typeof answerLine, typeof __m_core_text].join()"),
            "undefined,undefined,undefined");

  // The policy allows that script (its element's text: the newline after
  // <script> and the bundle), as written after the replacement, and
  // fetches to the coordinator's origin; the generated store carries it.
  const std::string policy = read_text(tree / "first.cpp.csp");
  EXPECT_EQ(policy, "default-src 'none'; script-src " + page_policy::hash_source("\n" + script) +
                        "; style-src 'none'; connect-src http://127.0.0.1:9; base-uri 'none'; form-action 'none'; "
                        "frame-ancestors 'none'\n");
  EXPECT_NE(read_text(tree / "first.cpp").find("kIndexPolicy[] = \"" + policy.substr(0, policy.size() - 1) + "\""),
            std::string::npos);

  // The same input gives the same bytes.
  const Finished second = run("second.cpp");
  ASSERT_EQ(second.status, 0) << second.errors;
  EXPECT_EQ(read_text(tree / "second.cpp"), read_text(tree / "first.cpp"));
  EXPECT_EQ(read_text(tree / "second.cpp.html"), page);
  EXPECT_EQ(read_text(tree / "second.cpp.csp"), policy);
}

TEST(PageStoreGen, ABrokenModuleTreeFailsTheStep) {
  ModuleTree tree({
      {"index.html", kMarkup},
      {"core/a.js", "import { b } from '../ui/b.js';\nexport const a = b;\n"},
      {"ui/b.js", "export const b = 1;\n"},
      {"main.js", "import { a } from './core/a.js';\n"},
  });
  const Finished run = run_page_store_gen({(tree / "out.cpp").string(), (tree / "index.html").string(), "--bundle",
                                           "page.js", (tree / "main.js").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("core/a.js:1: core/a.js (layer core) imports ui/b.js (layer ui)"), std::string::npos)
      << run.errors;
  EXPECT_FALSE(std::filesystem::exists(tree / "out.cpp"));
}

}  // namespace
}  // namespace quiltane
