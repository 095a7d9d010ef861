#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "shell/app_scheme_serve.h"

namespace quiltane {
namespace {

std::string body_text(const SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// The store the program is built with: one page, "/index.html".
TEST(AppSchemeServe, EveryPathGivesThePageWithItsHeaders) {
  const PageStore& store = embedded_page_store();
  const auto page = store.look_up("/index.html");
  ASSERT_TRUE(page);
  const std::string expected(page->begin(), page->end());

  const char* uris[] = {
      "quiltane://localhost",
      "quiltane://localhost/",
      "quiltane://localhost/index.html",
      "quiltane://localhost/?a=1&b=2",
      "quiltane://localhost#top",
      "quiltane://localhost/index.html?x#y",
      "quiltane://localhost/index%2ehtml",
      "quiltane://localhost/index%2Ehtml/",
      "quiltane://localhost/nothing",
      "quiltane://localhost/a/b/c.css",
      "quiltane://localhost/%ff%fe",  // invalid UTF-8 after decoding
      "quiltane://localhost/%",       // a lone percent sign
      "quiltane://localhost/%zz/%e2%98%83",
      "quiltane://otherhost/index.html",  // another host: the root
      "quiltane://LOCALHOST/x",
      "",
  };
  for (const char* uri : uris) {
    SCOPED_TRACE(uri);
    const SchemeResponse r = serve_app_request(uri, store);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(r.headers[0].second, "quiltane://localhost");
    EXPECT_EQ(r.headers[1].first, "Content-Type");
    EXPECT_EQ(r.headers[1].second, "text/html");
    EXPECT_EQ(r.header("Content-Security-Policy"), "");
    EXPECT_EQ(body_text(r), expected);
  }
}

std::vector<std::uint8_t> pack(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AppSchemeServe, FallbacksAndContentTypesOfOtherStores) {
  const auto docs = pack("<!DOCTYPE HTML><title>docs</title>");
  const auto style = pack("body { color: red }");
  const std::vector<std::uint8_t> broken = {1, 2, 3, 4};
  const StoredFile files[] = {{"/docs/index.html", docs}, {"/site.css", style}, {"/broken.html", broken}};
  const PageStore store(files);

  struct Case {
    const char* uri;
    int status;
    const char* type;
    const char* body_has;
  } cases[] = {
      {"quiltane://localhost/docs", 200, "text/html", "docs"},  // path + "/index.html"
      {"quiltane://localhost/docs/", 200, "text/html", "docs"},
      {"quiltane://localhost/site.css", 200, "text/css", "color"},   // decided by the extension
      {"quiltane://localhost/broken", 500, "text/plain", "broken"},  // unpackable counts as missing
      {"quiltane://localhost/", 500, "text/plain", "index.html"},    // no index.html at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const SchemeResponse r = serve_app_request(c.uri, store);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "quiltane://localhost");
    EXPECT_NE(body_text(r).find(c.body_has), std::string::npos) << body_text(r);
  }
}

TEST(PageStore, LookUpUnpacksAFreshCopyEachTime) {
  const PageStore& store = embedded_page_store();
  auto first = store.look_up("/index.html");
  ASSERT_TRUE(first);
  (*first)[0] = 'X';
  EXPECT_NE((*store.look_up("/index.html"))[0], 'X');
  EXPECT_FALSE(store.look_up("index.html"));  // keys are exact
  EXPECT_FALSE(store.look_up("/INDEX.html"));
  EXPECT_EQ(PageStore::key_from_path("index.html"), "/index.html");
  EXPECT_EQ(PageStore::key_from_path("/index.html"), "/index.html");
}

}  // namespace
}  // namespace quiltane
