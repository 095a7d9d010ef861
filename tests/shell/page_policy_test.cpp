// The page's Content-Security-Policy as the build step computes it: the
// inline texts it hashes, the hashes, the coordinator's origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/page_build/page_policy.h"

namespace quiltane::page_policy {
namespace {

using Texts = std::vector<std::string>;

// Checks the steps from a page to its policy: inline_texts collects the script and style texts,
// hash_source turns one text into a hash source, origin_of cuts a URL down to its origin, and
// policy_for puts the parts together. A browser hashes the exact text of an inline element and
// blocks it when the policy holds no match, so the texts are compared with every blank and newline
// in place.
TEST(PagePolicy, FindsEachInlineScriptAndStyleText) {
  struct Case {
    const char* name;
    std::string page;
    Texts scripts, styles;
  } cases[] = {
      {"one of each", "<!doctype html><style>a{}</style><p>x</p><script>go();</script>", {"go();"}, {"a{}"}},
      {"text exactly, blanks and newlines kept", "<script>\n  go();\n</script>\n", {"\n  go();\n"}, {}},
      {"any case, attributes", "<SCRIPT type=\"module\">x</Script><Style media='all'>y</STYLE>", {"x"}, {"y"}},
      {"a > inside a quoted attribute", "<script data-x=\"a>b\">x</script>", {"x"}, {}},
      {"several, in order", "<script>1</script><style>2</style><script>3</script>", {"1", "3"}, {"2"}},
      {"tags in a comment do not count", "<!-- <script>no</script> --><script>yes</script>", {"yes"}, {}},
      {"other elements named alike", "<scripts>x</scripts><styled>y</styled><p>style</p>", {}, {}},
      {"an empty script", "<script></script>", {""}, {}},
      {"markup inside a script is its text", "<script>s = '<style>';</script>", {"s = '<style>';"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = inline_texts(c.page);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->scripts, c.scripts);
    EXPECT_EQ(found->styles, c.styles);
  }
}

// An HTML parser turns "\r\n" into "\n" before the text is hashed, so a hash over the file's bytes
// would not match in the browser. A script with src has its code elsewhere, and an unclosed tag or
// comment leaves no certain end to the text.
TEST(PagePolicy, RefusesWhatCannotBeHashedAsServed) {
  struct Case {
    const char* page;
    const char* error_has;
  } cases[] = {
      {"<script src=\"x.js\"></script>", "src"},
      {"<script type=module src=x.js></script>", "src"},
      {"<script>x", "no end tag"},
      {"<style>a{}\r\nb{}</style>", "carriage return"},
      {"<script data-x=\"a>", "not closed"},
      {"<!-- <script>", "comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const auto found = inline_texts(c.page);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find(c.error_has), std::string::npos) << found.error();
  }
  // A script that only names src in its text is fine.
  EXPECT_TRUE(inline_texts("<script data-src=\"x\">src = 1;</script>"));
}

TEST(PagePolicy, HashesAreSha256InBase64) {
  // Known digests (openssl dgst -sha256 -binary | base64).
  EXPECT_EQ(hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(hash_source("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}

TEST(PagePolicy, TheCoordinatorsOrigin) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: an error
  } cases[] = {
      {"https://coordinator.orvik.network", "https://coordinator.orvik.network"},
      {"http://127.0.0.1:38700", "http://127.0.0.1:38700"},
      {"http://127.0.0.1:38700/api/v1?x#y", "http://127.0.0.1:38700"},
      {"http://user:pw@localhost:8787/", "http://localhost:8787"},
      {"http://[::1]:8787/", "http://[::1]:8787"},
      {"ftp://example.org/", nullptr},
      {"coordinator.orvik.network", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto origin = origin_of(c.url);
    // For a URL that must be refused, the origin is printed if one comes back after all.
    if (c.origin == nullptr) {
      EXPECT_FALSE(origin) << *origin;
    } else {
      ASSERT_TRUE(origin) << origin.error();
      EXPECT_EQ(*origin, c.origin);
    }
  }
}

TEST(PagePolicy, ThePolicyOfAPage) {
  // The same script stands twice in the page but its hash once in the policy. The second argument
  // goes into connect-src as given, which is why 'none' is passed with its quotes.
  EXPECT_EQ(policy_for("<style>a{}</style><script>go();</script><script>go();</script>", "http://127.0.0.1:9"),
            "default-src 'none'; script-src " + hash_source("go();") + "; style-src " + hash_source("a{}") +
                "; connect-src http://127.0.0.1:9; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(policy_for("<p>nothing inline</p>", "'none'"),
            "default-src 'none'; script-src 'none'; style-src 'none'; connect-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
  // The byte 0xff occurs nowhere in valid UTF-8, so this page has to give an error and no policy.
  const auto invalid = policy_for("<script>'\xff'</script>", "'none'");
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace quiltane::page_policy
