// The app scheme is display-isolated: a remote document (a loopback page the
// top frame was sent to, the navigation guard left out) that frames the app
// page gets nothing of ours; the request never reaches the app scheme.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "loopback_server.h"
#include "page_harness.h"
#include "shell/page/app_scheme.h"

namespace quiltane::test {
namespace {

TEST(DisplayIsolation, ARemoteDocumentCannotFrameTheAppPage) {
  LoopbackServer remote;
  std::mutex mutex;
  std::string loaded;
  // Its own frame beside ours shows that the document does load frames.
  remote.http().Get("/framer", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<!doctype html>
<iframe id="ours" src="quiltane://localhost/"></iframe><iframe id="own" src="/inner"></iframe>
<script>addEventListener('load', () => fetch('/loaded?frames=' + frames.length));</script>)",
                    "text/html");
  });
  remote.http().Get("/inner", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><p>inner</p>", "text/html");
  });
  remote.http().Get("/loaded", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    loaded = req.get_param_value("frames");
    res.set_content("ok", "text/plain");
  });

  HarnessOptions options;
  options.navigation_guard = false;
  PageHarness page(options);
  const std::size_t before = app_scheme_requests();
  ASSERT_GE(before, 1u) << "the app page itself came through the app scheme";

  webkit_web_view_load_uri(page.view(), remote.url("/framer").c_str());
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mutex);
    return !loaded.empty();
  })) << "the remote document did not finish loading";
  EXPECT_EQ(remote.count("/inner"), 1u);
  page.pump(std::chrono::milliseconds(300));  // a request on its way would arrive now
  EXPECT_EQ(app_scheme_requests(), before) << "the remote document's frame reached the app scheme";
}

}  // namespace
}  // namespace quiltane::test
