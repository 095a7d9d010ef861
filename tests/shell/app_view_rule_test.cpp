#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/views/app_view_rule.h"
#include "verdict_printing.h"

namespace quiltane {
namespace {

using V = NavigationVerdict;

constexpr const char* kApp = "https://ask.orvik.network";

// Before a navigation starts, in any frame of the app's view: the app's own
// origin goes ahead; an address of this machine or its network is refused;
// another web address goes to the browser when a person
// caused it and ahead otherwise (a frame's own business; the top frame is
// held at the response); what could take the top frame without a response is
// refused. Once the top frame's response has arrived, only the app's origin.
TEST(AppViewRule, WhatMayLoadAndWhatTheTopFrameMayShow) {
  struct Case {
    const char* uri;
    V clicked;  // app_navigation_verdict with a user gesture
    V script;   // ... without one
    V top;      // app_document_verdict
  } cases[] = {
      {"https://ask.orvik.network", V::Allow, V::Allow, V::Allow},
      {"https://ask.orvik.network/chat/42?q=1#end", V::Allow, V::Allow, V::Allow},
      {"https://ASK.orvik.network:443/x", V::Allow, V::Allow, V::Allow},
      {"http://ask.orvik.network/", V::OpenInBrowser, V::Allow, V::Refuse},
      {"https://ask.orvik.network:8443/", V::OpenInBrowser, V::Allow, V::Refuse},
      {"https://wallet.orvik.network/", V::OpenInBrowser, V::Allow, V::Refuse},
      {"https://ask.orvik.network.evil/", V::OpenInBrowser, V::Allow, V::Refuse},
      {"http://127.0.0.1:38701/", V::Refuse, V::Refuse, V::Refuse},
      {"http://192.168.1.1/admin", V::Refuse, V::Refuse, V::Refuse},
      {"ws://localhost:8080/", V::Refuse, V::Refuse, V::Refuse},
      {"https://[fe80::1]/", V::Refuse, V::Refuse, V::Refuse},
      {"blob:https://ask.orvik.network/0c5a", V::Allow, V::Allow, V::Allow},
      {"blob:https://wallet.orvik.network/0c5a", V::Allow, V::Allow, V::Refuse},
      {"data:text/html,<p>x</p>", V::Allow, V::Allow, V::Refuse},
      {"about:srcdoc", V::Allow, V::Allow, V::Refuse},
      {"about:blank", V::Refuse, V::Refuse, V::Refuse},
      {"quiltane://localhost", V::Refuse, V::Refuse, V::Refuse},
      {"file:///etc/passwd", V::Refuse, V::Refuse, V::Refuse},
      {"mailto:help@orvik.network", V::Refuse, V::Refuse, V::Refuse},
      {"javascript:alert(1)", V::Refuse, V::Refuse, V::Refuse},
      {"not a url", V::Refuse, V::Refuse, V::Refuse},
      {"", V::Refuse, V::Refuse, V::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(app_navigation_verdict(kApp, c.uri, true), c.clicked);
    EXPECT_EQ(app_navigation_verdict(kApp, c.uri, false), c.script);
    EXPECT_EQ(app_document_verdict(kApp, c.uri), c.top);
  }
}

// An app served on loopback (as tests serve them) still reaches its own
// origin, and no other address of this machine.
TEST(AppViewRule, AnAppOnLoopbackKeepsItsOwnOrigin) {
  constexpr const char* app = "http://127.0.0.1:38701";
  EXPECT_EQ(app_navigation_verdict(app, "http://127.0.0.1:38701/page", false), V::Allow);
  EXPECT_EQ(app_navigation_verdict(app, "http://127.0.0.1:38702/", false), V::Refuse);
  EXPECT_EQ(app_navigation_verdict(app, "http://localhost:38701/", true), V::Refuse);
}

TEST(AppViewRule, ShowAppArguments) {
  struct Case {
    const char* app;
    std::optional<const char*> top;
    std::optional<ShowApp> read;  // nothing: refused
  } cases[] = {
      {"ask", "57", ShowApp{WebApp::Ask, 57}},
      {"wallet", "0", ShowApp{WebApp::Wallet, 0}},
      {"none", std::nullopt, ShowApp{WebApp::None, 0}},
      {"wallet", "10000", ShowApp{WebApp::Wallet, 10000}},
      {"earn", "57", std::nullopt},
      {"Ask", "57", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"ask", "", std::nullopt},
      {"ask", "-1", std::nullopt},
      {"ask", "57.5", std::nullopt},
      {"ask", "57px", std::nullopt},
      {"ask", "10001", std::nullopt},
      {"ask", "99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + c.top.value_or("(no top)"));
    const auto read = read_show_app(c.app, c.top);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << (read ? "read" : read.error());
    if (!read) continue;
    EXPECT_EQ(read->app, c.read->app);
    EXPECT_EQ(read->top, c.read->top);
  }
  EXPECT_EQ(read_show_app("earn", std::nullopt).error(), "show_app: unknown app earn");
  EXPECT_EQ(read_show_app("ask", "x").error(), "show_app: top must be whole pixels from 0 to 10000, not x");
}

}  // namespace
}  // namespace quiltane
