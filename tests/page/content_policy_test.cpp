// The page's Content-Security-Policy in the real web view: the served page
// carries it as a header of the app scheme's response, the page runs under it
// with no report, and what the build did not put in is refused and reported:
// an inline script or style added later, eval, handlers in markup,
// javascript: addresses, fetches to any origin but the coordinator's, images
// and frames.
#include <gtest/gtest.h>

#include <string>

#include "loopback_server.h"
#include "page_harness.h"
#include "shell/page/page_store.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

class ContentPolicy : public ::testing::Test {
 protected:
  std::unique_ptr<PageHarness> page = std::make_unique<PageHarness>();
  void TearDown() override {
    for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
  }
  // The page's reports so far, taken out of its error list.
  json take_reports() { return page->run("return window.__pageErrors.splice(0);"); }
};

// The app scheme's header is the page's one policy: the page has no <meta>
// of its own, and the refusals below show that WebKit applies it.
TEST_F(ContentPolicy, ThePageRunsUnderItsPolicy) {
  const std::string policy(embedded_page_store().policy_of("/index.html"));
  ASSERT_TRUE(policy.starts_with("default-src 'none'; script-src 'sha256-")) << policy;

  // Its script ran and its style sheet applies: both hashes match what was served.
  EXPECT_EQ(page->run(R"JS(
    const hidden = document.querySelector('.visually-hidden');
    return {script: typeof testSurface, style: getComputedStyle(hidden).position};
  )JS"),
            json({{"script", "object"}, {"style", "absolute"}}));
  EXPECT_EQ(take_reports(), json::array());
}

// Each case does one thing the policy refuses (or, the last ones, allows) and
// then tells whether it took effect. A refused case must also be reported.
TEST_F(ContentPolicy, WhatTheBuildDidNotPutInIsRefused) {
  LoopbackServer other;
  other.http().Get("/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("ok", "text/plain");
  });
  const std::string elsewhere = other.url("/");
  struct Case {
    std::string name, action, took_effect;
    bool refused;
    std::string path;  // a request of the other server the case would make
  } cases[] = {
      {"an inline script added to the page",
       "const s = document.createElement('script'); s.textContent = 'window.__ran = 1;'; document.body.append(s);",
       "window.__ran === 1", true, ""},
      {"an inline style element added to the page",
       "const s = document.createElement('style'); s.textContent = 'body { outline: 7px solid rgb(1, 2, 3); }';"
       " document.head.append(s);",
       "getComputedStyle(document.body).outlineWidth === '7px'", true, ""},
      {"a style attribute in markup",
       "const d = document.createElement('div'); d.id = 'styled';"
       " d.innerHTML = '<p style=\"outline: 7px solid rgb(1, 2, 3)\">x</p>'; document.body.append(d);",
       "getComputedStyle(document.querySelector('#styled p')).outlineWidth === '7px'", true, ""},
      {"an event handler attribute in markup",
       "const d = document.createElement('div'); d.innerHTML = '<button id=\"handled\" onclick=\"window.__clicked = "
       "1\">x</button>';"
       " document.body.append(d); document.getElementById('handled').click();",
       "window.__clicked === 1", true, ""},
      {"eval", "try { window.__evaluated = eval('1 + 1'); } catch (e) {}", "window.__evaluated === 2", true, ""},
      {"new Function", "try { window.__made = new Function('return 3')(); } catch (e) {}", "window.__made === 3", true,
       ""},
      {"a javascript: address",
       "const a = document.createElement('a'); a.href = 'javascript:window.__followed = 1'; document.body.append(a);"
       " a.click();",
       "window.__followed === 1", true, ""},
      {"a fetch to another origin", "window.__fetched = fetch('" + elsewhere + "fetch').then(() => true, () => false);",
       "window.__fetched === true", true, "/fetch"},
      {"an image", "const i = new Image(); i.src = '" + elsewhere + "image'; document.body.append(i);", "false", true,
       "/image"},
      {"a data: image",
       "window.__drawn = new Promise((done) => { const i = new Image(); i.onload = () => done(true);"
       " i.onerror = () => done(false); i.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';"
       " document.body.append(i); });",
       "window.__drawn === true", true, ""},
      {"a frame",
       "const f = document.createElement('iframe'); f.src = '" + elsewhere + "frame'; document.body.append(f);",
       "false", true, "/frame"},
      {"a style set from script",
       "window.__box = document.createElement('div'); document.body.append(__box); __box.style.outline = '7px solid "
       "red';",
       "getComputedStyle(__box).outlineWidth === '7px'", false, ""},
      {"a fetch to the coordinator",
       "window.__asked = fetch(testSurface.COORD + '/health').then(() => true, () => false);",
       "window.__asked !== undefined", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page->run(c.action + " return null;");
    if (c.refused) {
      EXPECT_TRUE(page->wait_until("window.__pageErrors.some((e) => e.startsWith('policy violation: '))"))
          << "no report";
    }
    page->run("await window.__fetched; await window.__drawn; await window.__asked; return null;");
    EXPECT_EQ(page->run("return !!(" + c.took_effect + ");"), !c.refused);
    if (!c.path.empty()) {
      EXPECT_EQ(other.count(c.path), 0u) << "the request went out";
    }
    const json reports = take_reports();
    if (!c.refused) {
      EXPECT_EQ(reports, json::array());
    }
    for (const auto& r : reports) EXPECT_TRUE(r.get<std::string>().starts_with("policy violation: ")) << r;
  }
}

}  // namespace
}  // namespace quiltane::test
