// The page's module flattener on module trees of its own: the bundle it makes
// of good trees, and the error it gives for each way a tree can break the
// layer rule or the module forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "module_tree.h"
#include "shell/page_build/page_bundle.h"

namespace quiltane {
namespace {

using testing::Files;
using testing::ModuleTree;

// Writes small module trees to a temporary directory, runs bundle_page_modules on the entry of
// each, and checks the bundle or the error that comes back. One test compares a whole bundle byte
// for byte; the table of good trees checks the order of the modules and chosen lines; the table of
// broken trees checks the place an error names and part of its reason. The helpers either take a
// bundle apart into lines and module paths, or build trees that differ in one piece of text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the '\n' but keeps a '\r' before it, so a line from a CRLF source compares
  // unequal to the same text without one. A text that ends in '\n' gives no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The modules of a bundle as it holds them: the path comment above each
// module's scope.
std::vector<std::string> module_order(const std::string& bundle) {
  const auto lines = lines_of(bundle);
  std::vector<std::string> order;
  // Written as i + 1 < size and not i < size - 1, because the size is unsigned: for an empty
  // bundle the subtraction would wrap round and the loop would read past the end.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& next = lines[i + 1];
    // The entry opens a bare scope, since nothing may import from it; another module's scope is
    // assigned to its __m_ constant. The bundle's own outer scope also opens with "(() => {", but
    // it is the first line and has no path comment above it, so it is not counted.
    const bool opens = next == "(() => {" || (next.starts_with("const __m_") && next.ends_with(" = (() => {"));
    // Dropping the three characters of "// " leaves the path: "// core/text.js" gives
    // "core/text.js". A comment in a module's own text is passed over unless a scope opens on the
    // very next line.
    if (lines[i].starts_with("// ") && opens) order.push_back(lines[i].substr(3));
  }
  return order;
}

// The whole bundle is compared here, so the wrapping, the rewritten lines and the line ends are
// all fixed by this one text. prefix stays private to the scope of core/text.js, answerLine leaves
// it through the return, and main.js takes it from __m_core_text under the name line. 'use strict'
// stands twice: once at the head of the bundle, once as main.js's own first line.
TEST(PageBundle, OneScopePerModuleWithImportsAndExportsRewrittenInPlace) {
  // One line ends in CRLF and the last has no line end: both stay as they are.
  ModuleTree tree({
      {"core/text.js", "const prefix = 'answer: ';\r\nexport function answerLine(text) {\n  return prefix + text;\n}"},
      {"main.js", "'use strict';\nimport { answerLine as line } from './core/text.js';\nwindow.$ = line;\n"},
  });
  // Only the entry's path is passed. The paths in the bundle's comments and constants are relative
  // to the directory the entry lies in, which makes that directory the module root.
  const auto bundle = bundle_page_modules(tree / "main.js");
  // ASSERT leaves the test here on an error, so the bundle is not read below when there is none.
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(*bundle,
            "(() => {\n"
            "'use strict';\n"
            "// core/text.js\n"
            "const __m_core_text = (() => {\n"
            "const prefix = 'answer: ';\r\n"
            "function answerLine(text) {\n"
            "  return prefix + text;\n"
            "}\n"
            "return { answerLine };\n"
            "})();\n"
            "// main.js\n"
            "(() => {\n"
            "'use strict';\n"
            "const { answerLine: line } = __m_core_text;\n"
            "window.$ = line;\n"
            "})();\n"
            "})();\n");
}

// A tree that must bundle. The order is compared as a whole, so a module too many or too few fails
// the case; the lines are only looked up one by one, and an empty list leaves the order as the
// sole check.
struct GoodCase {
  const char* what;
  Files files;
  std::vector<std::string> order;  // the modules in the bundle, in its order
  std::vector<std::string> lines;  // lines the bundle holds, each whole
};

// The order follows the imports. In the depth-first case main.js asks for ui/view.js first, that
// needs io/net.js, and that needs core/clock.js, so the bundle holds clock, net, view, then text,
// then main. A scope runs as soon as it is reached and reads the constants of its imports, so they
// must already stand above it. The constants come from the paths: io/deep/c.js becomes
// __m_io_deep_c.
TEST(PageBundle, GoodTrees) {
  const GoodCase cases[] = {
      {.what = "an entry that imports nothing is the bundle's one module",
       .files = {{"main.js", "'use strict';\nconst $ = (id) => document.getElementById(id);\n"}},
       .order = {"main.js"},
       .lines = {"const $ = (id) => document.getElementById(id);"}},
      {.what = "depth first from the entry, in import order, whatever the layers",
       .files = {{"main.js", "import { view } from './ui/view.js';\nimport { text } from './core/text.js';\n"},
                 {"ui/view.js", "import { net } from '../io/net.js';\nexport const view = 1;\n"},
                 {"io/net.js", "import { clock } from '../core/clock.js';\nexport const net = 1;\n"},
                 {"core/clock.js", "export const clock = 1;\n"},
                 {"core/text.js", "export const text = 1;\n"}},
       .order = {"core/clock.js", "io/net.js", "ui/view.js", "core/text.js", "main.js"},
       .lines = {}},
      {.what = "a module imported by several comes once, before the first of them",
       .files = {{"main.js", "import { a } from './ui/a.js';\nimport { b } from './ui/b.js';\n"},
                 {"ui/a.js", "import { t } from '../core/t.js';\nexport const a = t;\n"},
                 {"ui/b.js", "import { t } from '../core/t.js';\nexport const b = t;\n"},
                 {"core/t.js", "export const t = 1;\n"}},
       .order = {"core/t.js", "ui/a.js", "ui/b.js", "main.js"},
       .lines = {"const { t } = __m_core_t;"}},
      {.what = "as gives an import a local name",
       .files = {{"main.js", "import { answerLine as line, failureText } from \"./core/text.js\";\n"},
                 {"core/text.js", "export const failureText = 1;\nexport const answerLine = 2;\n"}},
       .order = {"core/text.js", "main.js"},
       .lines = {"const { answerLine: line, failureText } = __m_core_text;"}},
      {.what = "every export form loses its prefix and joins the export list, in file order",
       .files = {{"main.js", "import { f } from './worker/forms.js';\n"},
                 {"worker/forms.js",
                  "export function f(a) {}\nexport async function g() {}\nexport class K extends Object {}\n"
                  "export const V = 1;\n"}},
       .order = {"worker/forms.js", "main.js"},
       .lines = {"function f(a) {}", "async function g() {}", "class K extends Object {}", "const V = 1;",
                 "return { f, g, K, V };"}},
      {.what = "a layer's modules import each other across its subdirectories; what nothing imports stays out",
       .files = {{"main.js", "import { a } from './io/deep/a.js';\n"},
                 {"io/deep/a.js",
                  "import { b } from '../b.js';\nimport { c } from './../deep/c.js';\nexport const a = 1;\n"},
                 {"io/b.js", "export const b = 1;\n"},
                 {"io/deep/c.js", "import { b } from '../b.js';\nexport const c = b;\n"},
                 {"io/unused.js", "export const unused = 1;\n"}},
       .order = {"io/b.js", "io/deep/c.js", "io/deep/a.js", "main.js"},
       .lines = {"const { c } = __m_io_deep_c;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tree for each pass, removed at its end. Files left over from another case would
    // change the result, since a .js file outside the layers is an error even when nothing imports
    // it.
    ModuleTree tree(c.files);
    const auto bundle = bundle_page_modules(tree / "main.js");
    // ADD_FAILURE with continue records the error and goes on to the next tree; an ASSERT would
    // leave the test and hide the results of the cases after it.
    if (!bundle) {
      ADD_FAILURE() << bundle.error();
      continue;
    }
    EXPECT_EQ(module_order(*bundle), c.order) << *bundle;
    const auto lines = lines_of(*bundle);
    for (const auto& line : c.lines) {
      // The match is on whole lines, not on parts of them: "export const V = 1;" left unchanged in
      // the bundle would not pass for "const V = 1;".
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\nnot in\n" << *bundle;
    }
  }
}

// A tree whose entry holds `line`, importing from core/t.js, which exports a.
Files entry_line(const std::string& line) { return {{"main.js", line + "\n"}, {"core/t.js", "export const a = 1;\n"}}; }
// A tree whose entry imports a from core/t.js, whose second line is `line`.
Files module_line(const std::string& line) {
  return {{"main.js", "import { a } from './core/t.js';\n"}, {"core/t.js", "export const a = 1;\n" + line + "\n"}};
}

// A tree that must be refused. where is the start of the error without the ": " that follows it,
// and reason may be any part of the text, so the rest of the wording is free to change. entry
// needs setting only where the entry's own name is at fault.
struct ErrorCase {
  const char* what;
  Files files;
  const char* where;   // the error's start: FILE:LINE or FILE
  const char* reason;  // a part of the rest
  const char* entry = "main.js";
};

TEST(PageBundle, BrokenTrees) {
  // Nothing imports helpers.js or lib/x.js, so the bundler has to look through the root directory
  // itself and not only follow imports. The good trees set the limit of this: io/unused.js lies in
  // a layer, is imported by nothing, and is left out without an error. core/a-b.js and core/a_b.js
  // clash because '-' and '_' both end up as '_' in the constant, which gives __m_core_a_b twice
  // in one scope.
  const ErrorCase cases[] = {
      // the layer rule
      {.what = "an upward import",
       .files = {{"main.js", "import { a } from './core/a.js';\n"},
                 {"core/a.js", "import { b } from '../io/b.js';\nexport const a = b;\n"},
                 {"io/b.js", "export const b = 1;\n"}},
       .where = "core/a.js:1",
       .reason = "core/a.js (layer core) imports io/b.js (layer io), a layer above it"},
      {.what = "an import of the entry",
       .files = {{"main.js", "import { a } from './ui/a.js';\n"},
                 {"ui/a.js", "import { b } from '../main.js';\nexport const a = 1;\n"}},
       .where = "ui/a.js:1",
       .reason = "main.js, the entry"},
      {.what = "a .js file at the root beside main.js",
       .files = {{"main.js", ""}, {"helpers.js", ""}},
       .where = "helpers.js",
       .reason = "not in a layer"},
      {.what = "a .js file in a directory that is no layer, imported or not",
       .files = {{"main.js", ""}, {"lib/x.js", ""}, {"core/x.js", ""}},
       .where = "lib/x.js",
       .reason = "not in a layer"},
      {.what = "an entry of another name",
       .files = {{"page.js", ""}},
       .where = "page.js",
       .reason = "the entry is main.js",
       .entry = "page.js"},
      // cycles
      {.what = "a cycle within a layer",
       .files = {{"main.js", "import { a } from './core/a.js';\n"},
                 {"core/a.js", "import { b } from './b.js';\nexport const a = 1;\n"},
                 {"core/b.js", "\nimport { a } from './a.js';\nexport const b = 1;\n"}},
       .where = "core/b.js:2",
       .reason = "core/a.js -> core/b.js -> core/a.js"},
      {.what = "a module importing itself",
       .files = {{"main.js", "import { a } from './core/a.js';\n"},
                 {"core/a.js", "export const a = 1;\nimport { a as b } from './a.js';\n"}},
       .where = "core/a.js:2",
       .reason = "core/a.js -> core/a.js"},
      // files and names
      {.what = "an import of a file that does not exist",
       .files = entry_line("import { a } from './core/gone.js';"),
       .where = "main.js:1",
       .reason = "core/gone.js does not exist"},
      {.what = "an import of a name the module does not export",
       .files = entry_line("import { a, b } from './core/t.js';"),
       .where = "main.js:1",
       .reason = "imports b from core/t.js, which does not export it"},
      {.what = "one local name imported twice",
       .files = {{"main.js", "import { a } from './core/t.js';\nimport { b as a } from './core/u.js';\n"},
                 {"core/t.js", "export const a = 1;\n"},
                 {"core/u.js", "export const b = 1;\n"}},
       .where = "main.js:2",
       .reason = "imports the name a again"},
      {.what = "one name exported twice",
       .files = module_line("export function a() {}"),
       .where = "core/t.js:2",
       .reason = "exports a again"},
      {.what = "an export from the entry",
       .files = {{"main.js", "export const a = 1;\n"}},
       .where = "main.js:1",
       .reason = "the entry exports nothing"},
      {.what = "a path that leads out of the root",
       .files = entry_line("import { a } from '../core/t.js';"),
       .where = "main.js:1",
       .reason = "leads out of the module root"},
      {.what = "two modules that would share a name in the bundle",
       .files = {{"main.js", "import { a } from './core/a-b.js';\nimport { b } from './core/a_b.js';\n"},
                 {"core/a-b.js", "export const a = 1;\n"},
                 {"core/a_b.js", "export const b = 1;\n"}},
       .where = "core/a_b.js",
       .reason = "__m_core_a_b"},
      {.what = "a closing script tag, in any case",
       .files = module_line("const end = '</SCRIPT>';"),
       .where = "core/t.js:2",
       .reason = "</script"},
      // import forms
      {.what = "a default import",
       .files = entry_line("import text from './core/t.js';"),
       .where = "main.js:1",
       .reason = "default import"},
      {.what = "a namespace import",
       .files = entry_line("import * as t from './core/t.js';"),
       .where = "main.js:1",
       .reason = "import * as"},
      {.what = "an import for side effects",
       .files = entry_line("import './core/t.js';"),
       .where = "main.js:1",
       .reason = "side effects"},
      {.what = "a dynamic import at the start of a line",
       .files = entry_line("import('./core/t.js').then(() => {});"),
       .where = "main.js:1",
       .reason = "dynamic import()"},
      {.what = "an import over several lines",
       .files = entry_line("import {\n  a,\n} from './core/t.js';"),
       .where = "main.js:1",
       .reason = "one line"},
      {.what = "an import without its semicolon",
       .files = entry_line("import { a } from './core/t.js'"),
       .where = "main.js:1",
       .reason = "ends with ';'"},
      {.what = "a bare module path",
       .files = entry_line("import { a } from 'core/t.js';"),
       .where = "main.js:1",
       .reason = "starts with ./ or ../"},
      {.what = "a module path without .js",
       .files = entry_line("import { a } from './core/t';"),
       .where = "main.js:1",
       .reason = "ends with .js"},
      {.what = "an indented import",
       .files = entry_line("{\n  import { a } from './core/t.js';\n}"),
       .where = "main.js:2",
       .reason = "column 0"},
      // export forms
      {.what = "a default export",
       .files = module_line("export default a;"),
       .where = "core/t.js:2",
       .reason = "export default"},
      {.what = "an export list",
       .files = module_line("export { a as b };"),
       .where = "core/t.js:2",
       .reason = "export { }"},
      {.what = "a re-export",
       .files = module_line("export * from './u.js';"),
       .where = "core/t.js:2",
       .reason = "export *"},
      {.what = "a live binding",
       .files = module_line("export let b = 1;"),
       .where = "core/t.js:2",
       .reason = "export let"},
      {.what = "a generator",
       .files = module_line("export function* g() {}"),
       .where = "core/t.js:2",
       .reason = "unsupported export"},
      {.what = "a destructuring export",
       .files = module_line("export const { b } = {};"),
       .where = "core/t.js:2",
       .reason = "unsupported export"},
      {.what = "an indented export",
       .files = module_line("  export const b = 1;"),
       .where = "core/t.js:2",
       .reason = "column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleTree tree(c.files);
    // c.entry is main.js in all cases but the one that names page.js.
    const auto bundle = bundle_page_modules(tree / c.entry);
    // Here a bundle is the failure. It is printed to show what was let through, and the pass ends,
    // as there is no error to check.
    if (bundle) {
      ADD_FAILURE() << "bundled:\n" << *bundle;
      continue;
    }
    EXPECT_TRUE(bundle.error().starts_with(std::string(c.where) + ": ")) << bundle.error();
    // The error leads the message on failure, since a case can also be refused for a reason other
    // than the one it is about.
    EXPECT_NE(bundle.error().find(c.reason), std::string::npos) << bundle.error();
  }
}

}  // namespace
}  // namespace quiltane
