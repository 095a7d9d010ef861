// A web app's view cannot reach this machine or its network. The Ask app (a
// stand-in on its loopback address) tries an image, a fetch, a form post into
// a frame, a frame, a WebSocket and a beacon, and then, in its top frame, a
// navigation and a form post, each to a server of the test's own: on a
// loopback port (by address and as localhost), and on a private address of
// the test's network namespace (tests/isolated --address). The servers get
// none of them; the app's own origin still loads, and its document stays.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "loopback_server.h"
#include "page_harness.h"
#include "test_addresses.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

// A 1×1 PNG: the app's own image.
const std::string kPixel(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xff\xff?\0\x05\xfe\x02\xfe\xa7\x35\x81\x84\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// The app's document. Opened as /?base=B, it makes every kind of request a
// subresource or frame can make to B, and reports /tried to its own origin
// once each has ended (frames, which tell nothing of a blocked load, after at
// most 3 s); opened as /?base=B&top=N, its top frame leaves for B the N-th
// way (kTopFrame). It starts from a fetch's answer, as an app's own script
// does, never inside the test's script, which WebKit counts as a person's
// gesture. `ownOrigin()` loads an image and a fetch of the app's own.
constexpr const char* kAppPage = R"HTML(<!doctype html><title>app</title><p>app</p><script>
window.marker = 'the app document';
const settle = (p) => p.then(() => 'done', () => 'done');
const frameLoad = (f) => new Promise((r) => { f.onload = r; setTimeout(r, 3000); });
const tryAll = (base) => Promise.all([
  new Promise((r) => { const i = new Image(); i.onload = i.onerror = r; i.src = base + '/image.png'; }),
  settle(fetch(base + '/fetch')),
  settle(fetch(base + '/fetch-no-cors', { mode: 'no-cors' })),
  (() => {
    const f = document.createElement('iframe'); f.name = 'posted'; document.body.append(f);
    const form = document.createElement('form');
    form.method = 'post'; form.action = base + '/form'; form.target = f.name;
    const field = document.createElement('input'); field.name = 'prompt'; field.value = 'x'; form.append(field);
    document.body.append(form);
    const loaded = frameLoad(f); form.submit(); return loaded;
  })(),
  (() => { const f = document.createElement('iframe'); const l = frameLoad(f); f.src = base + '/frame';
           document.body.append(f); return l; })(),
  new Promise((r) => {
    let s; try { s = new WebSocket(base.replace(/^http/, 'ws') + '/socket'); } catch (e) { r(); return; }
    s.onerror = s.onclose = s.onopen = r;
  }),
  Promise.resolve(navigator.sendBeacon(base + '/beacon', 'x')),
]);
const leave = [
  (base) => { location = base + '/navigate'; },
  (base) => { const form = document.createElement('form'); form.method = 'post';
              form.action = base + '/top-form'; document.body.append(form); form.submit(); },
];
const params = new URLSearchParams(location.search);
const base = params.get('base');
if (base) fetch('/own').then(() => {
  if (params.has('top')) { leave[Number(params.get('top'))](base); window.left = true; return; }
  tryAll(base).then(() => fetch('/tried'));
});
window.ownOrigin = async () => {
  const image = await new Promise((r) => { const i = new Image(); i.onload = () => r(i.naturalWidth);
                                            i.onerror = () => r(0); i.src = '/own.png'; });
  const text = await fetch('/own').then((a) => a.text(), (e) => 'failed: ' + e);
  return { image, text };
};
</script>)HTML";

// The ways the app's top frame leaves (`leave` in the app's script).
const char* const kTopFrame[] = {"a navigation", "a form post"};

class AppNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    app.http().Get("/",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content(kAppPage, "text/html"); });
    app.http().Get("/own.png",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content(kPixel, "image/png"); });
    app.http().Get("/own",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("own", "text/plain"); });
    app.http().Get("/tried",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    for (LoopbackServer* s : {&local, &private_network}) {
      s->http().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content("<!doctype html><p>reached</p>", "text/html");
      });
      s->http().Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><p>reached</p>", "text/html");
      });
    }
    page = std::make_unique<PageHarness>();
    page->run("document.querySelector('.tab[data-v=ask]').click(); return null;");
    ASSERT_TRUE(pump_until([&] { return app.count("/") == 1 && !webkit_web_view_is_loading(ask()); }, 30s))
        << "the app did not load";
  }
  void TearDown() override {
    if (!page) return;
    for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
  }

  WebKitWebView* ask() const { return page->apps().view(WebApp::Ask); }

  // What the servers of this machine and its network have been asked, but
  // the test's own control request.
  std::vector<std::string> reached() const {
    std::vector<std::string> paths;
    for (const LoopbackServer* s : {&local, &private_network}) {
      for (const auto& r : s->requests()) {
        if (r.path != "/control") paths.push_back(r.method + " " + r.path);
      }
    }
    return paths;
  }

  // The addresses the app tries: loopback by address and by name, and the
  // namespace's private address.
  std::vector<std::string> targets() const {
    return {local.url(), "http://localhost:" + std::to_string(local.port()), private_network.url()};
  }

  LoopbackServer app{kAskPort};
  LoopbackServer local;
  LoopbackServer private_network{0, QUILTANE_TEST_PRIVATE_ADDRESS};
  std::unique_ptr<PageHarness> page;
};

TEST_F(AppNetwork, NothingReachesThisMachineOrItsNetwork) {
  // The private server is there to be reached: the test itself reaches it.
  httplib::Client control(QUILTANE_TEST_PRIVATE_ADDRESS, private_network.port());
  const auto answer = control.Get("/control");
  ASSERT_TRUE(answer && answer->status == 200) << "the private address is not served; run through tests/isolated";
  ASSERT_EQ(private_network.count("/control"), 1u);

  for (const std::string& base : targets()) {
    SCOPED_TRACE(base);
    const std::size_t tried = app.count("/tried");
    page->run("location = '/?base=' + encodeURIComponent(" + json(base).dump() + "); return null;", 15s, ask());
    EXPECT_TRUE(pump_until([&] { return app.count("/tried") > tried; }, 30s)) << "the app did not try";
    for (std::size_t n = 0; n < std::size(kTopFrame); ++n) {
      SCOPED_TRACE(kTopFrame[n]);
      const std::string own = "/?base=" + httplib::detail::encode_query_param(base) + "&top=" + std::to_string(n);
      page->run("location = " + json(own).dump() + "; return null;", 15s, ask());
      EXPECT_TRUE(pump_until(
          [&] {
            const auto left = page->try_run("return window.left === true;", 2s, ask());
            return left && *left == true && !webkit_web_view_is_loading(ask());
          },
          30s))
          << "the app did not leave";
      page->pump(300ms);
      EXPECT_EQ(page->run("return window.marker;", 15s, ask()), "the app document")
          << "the app's document was replaced";
      EXPECT_EQ(webkit_web_view_get_uri(ask()), app.url(own));
    }
  }
  page->pump(500ms);  // anything still on its way
  EXPECT_EQ(reached(), std::vector<std::string>{});

  // The app's own origin, on loopback too, still loads.
  EXPECT_EQ(page->run("return await ownOrigin();", 15s, ask()), json({{"image", 1}, {"text", "own"}}));
}

}  // namespace
}  // namespace quiltane::test
