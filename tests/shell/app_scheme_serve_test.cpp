/*
 * Checks what serve_app_request answers for a URI, first from the page store built into the
 * program and then from a small store packed here with Brotli. The built-in page is compared byte
 * for byte, and its Content-Security-Policy is computed again from the bytes served, so page and
 * policy cannot drift apart unnoticed. The hand-made store covers what a single page cannot show:
 * directory paths, other content types and error answers. The last test uses look_up directly, for
 * its copies and its exact keys.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/page/app_scheme_serve.h"
#include "test_addresses.h"

namespace quiltane {
namespace {

// Built from the iterator pair, so zero bytes in a body are kept and do not end the text.
std::string body_text(const SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// The store the program is built with: one page, "/index.html".
TEST(AppSchemeServe, EveryPathGivesThePageWithItsHeaders) {
  const PageStore& store = embedded_page_store();
  // The expected body and policy come from the store itself, so the test holds when the page is
  // edited. The check for an empty policy keeps the header comparison below from passing on
  // nothing.
  const auto page = store.look_up("/index.html");
  ASSERT_TRUE(page);
  const std::string expected(page->begin(), page->end());
  const std::string policy(store.policy_of("/index.html"));
  EXPECT_FALSE(policy.empty());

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
    // Fatal on a wrong count because the lines below index the list directly. They also fix the
    // order of the headers, not just their presence.
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(r.headers[0].second, "quiltane://localhost");
    EXPECT_EQ(r.headers[1].first, "Content-Type");
    EXPECT_EQ(r.headers[1].second, "text/html");
    EXPECT_EQ(r.headers[2].first, "Content-Security-Policy");
    EXPECT_EQ(r.headers[2].second, policy);
    EXPECT_EQ(body_text(r), expected);
  }
}

// "'sha256-BASE64'" of `text`.
std::string sha256_source(const std::string& text) {
  g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[32];
  // Goes in as the room in the buffer and comes back as the bytes written, 32 for SHA-256. That
  // length is then what gets encoded.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_autofree gchar* encoded = g_base64_encode(digest, length);
  return "'sha256-" + std::string(encoded) + "'";
}

// The source list of the texts between each `open` and `close` of `page`.
std::string hashes_between(const std::string& page, const std::string& open, const std::string& close) {
  std::string list;
  // Finds the opening tag as literal text, so a tag with attributes does not match. For
  // "<style>a</style>" the tag is at 0, the text starts at 7 and the closing tag is at 8, so "a"
  // is hashed.
  for (auto at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    const auto start = at + open.size();
    // Every entry starts with a space. The list can therefore follow "script-src" directly, and
    // since Base64 has no spaces, counting them counts the hashes.
    list += " " + sha256_source(page.substr(start, page.find(close, start) - start));
  }
  return list;
}

// The policy served with the page is the one this test computes from the
// bytes served: the hash of the one script and the one style sheet, fetches
// to the coordinator the build put in.
TEST(AppSchemeServe, ThePolicysHashesAreOfTheBytesServed) {
  const SchemeResponse r = serve_app_request("quiltane://localhost/", embedded_page_store());
  const std::string page = body_text(r);
  const std::string scripts = hashes_between(page, "<script>", "</script>");
  const std::string styles = hashes_between(page, "<style>", "</style>");
  // The counts are checked first so that a page with an extra or a missing block is reported as
  // such, not as a long policy mismatch.
  ASSERT_EQ(std::count(scripts.begin(), scripts.end(), ' '), 1) << "one inline script";
  ASSERT_EQ(std::count(styles.begin(), styles.end(), ' '), 1) << "one style element";
  // Compared as one string, so the order and spacing of the directives count as well as their
  // content.
  EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'none'; script-src" + scripts + "; style-src" + styles +
                                                     "; connect-src " + std::string(test::kCoordinatorUrl) +
                                                     "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

std::vector<std::uint8_t> pack(const std::string& text) {
  // The encoder needs its output room up front, so the buffer starts at the worst-case size. The
  // encoder lowers `size` to the bytes it wrote, and the resize drops the rest, which is not part
  // of the stream.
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

  // For a 200 answer, body_has is text from the unpacked file; for a 500 answer it is part of the
  // path that the error text has to mention.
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
  // header() gives "" here for a header that was not sent, so the comparison stands for its
  // absence.
  EXPECT_EQ(serve_app_request("quiltane://localhost/docs", store).header("Content-Security-Policy"), "")
      << "a file stored without a policy is served without one";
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
  // The first copy was changed in place, so a second look-up that returned shared bytes would
  // start with X too.
  EXPECT_NE((*store.look_up("/index.html"))[0], 'X');
  EXPECT_FALSE(store.look_up("index.html"));  // keys are exact
  EXPECT_FALSE(store.look_up("/INDEX.html"));
  // The leading slash is added only when it is missing, so a path that is already a key comes back
  // unchanged.
  EXPECT_EQ(PageStore::key_from_path("index.html"), "/index.html");
  EXPECT_EQ(PageStore::key_from_path("/index.html"), "/index.html");
}

}  // namespace
}  // namespace quiltane
