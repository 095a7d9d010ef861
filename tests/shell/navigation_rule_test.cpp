#include <gtest/gtest.h>

#include "shell/guards/navigation_rule.h"
#include "verdict_printing.h"

namespace quiltane {
namespace {

using V = NavigationVerdict;

// Before a navigation starts WebKit does not say which frame it is for: the
// addresses a frame goes to go ahead, and those that could take the top frame
// without a response to stop it are refused. Once a top-frame response has
// arrived, only the app page passes.
TEST(NavigationRule, WhatMayLoadAndWhatTheTopFrameMayShow) {
  struct Case {
    const char* uri;
    V before;  // navigation_verdict
    V top;     // top_document_verdict
  } cases[] = {
      {"quiltane://localhost", V::Allow, V::Allow},
      {"quiltane://localhost/index.html?x#y", V::Allow, V::Allow},
      {"https://ask.orvik.network/", V::Allow, V::Refuse},
      {"http://127.0.0.1:5173/landed", V::Allow, V::Refuse},
      {"quiltane://localhost.evil/", V::Allow, V::Refuse},
      {"quiltane://evil/", V::Allow, V::Refuse},
      {"data:text/html,<p>x</p>", V::Allow, V::Refuse},
      {"blob:http://127.0.0.1:5173/0c5a", V::Allow, V::Refuse},
      {"about:srcdoc", V::Allow, V::Refuse},
      {"about:blank", V::Refuse, V::Refuse},
      {"ABOUT:blank", V::Refuse, V::Refuse},
      {"about:blank#x", V::Refuse, V::Refuse},
      {"file:///etc/passwd", V::Refuse, V::Refuse},
      {"not a url", V::Refuse, V::Refuse},
      {"", V::Refuse, V::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(navigation_verdict(c.uri), c.before);
    EXPECT_EQ(top_document_verdict(c.uri), c.top);
  }
}

TEST(NavigationRule, NewWindowsOpenInTheBrowserOnlyOnAClick) {
  struct Case {
    const char* uri;
    bool clicked;
    V verdict;
  } cases[] = {
      {"https://wallet.orvik.network/help", true, V::OpenInBrowser},
      {"http://127.0.0.1:5174/x", true, V::OpenInBrowser},
      {"HTTPS://example.org/", true, V::OpenInBrowser},
      {"https://wallet.orvik.network/help", false, V::Refuse},
      {"quiltane://localhost", true, V::Refuse},
      {"javascript:alert(1)", true, V::Refuse},
      {"file:///etc/passwd", true, V::Refuse},
      {"mailto:someone@example.org", true, V::Refuse},
      {"", true, V::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + (c.clicked ? " clicked" : " by script"));
    EXPECT_EQ(new_window_verdict(c.uri, c.clicked), c.verdict);
  }
}

}  // namespace
}  // namespace quiltane
