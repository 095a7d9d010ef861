// The command bridge, end to end in a real web view: the page's promise
// settles with the command's value or its error string; documents other than
// the app's own top-level page never get through, and no message over the
// cap or without the run's secret is read.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "page_harness.h"
#include "shell/bridge/bridge_access.h"

namespace quiltane::test {
namespace {

using bridge::ArgKind;
using bridge::DecodedArgs;
using nlohmann::json;

// Test-only commands, registered in this test program only.
struct TestCommands {
  bridge::CommandTable table;
  std::mutex mutex;
  std::vector<std::string> serial_order;
  std::atomic<int> runs{0};
  // "gated": a large result that waits until the test opens the gate.
  std::condition_variable gate_changed;
  bool gate_open = false;
  std::atomic<int> gated_done{0};

  void open_gate() {
    {
      std::lock_guard lock(mutex);
      gate_open = true;
    }
    gate_changed.notify_all();
  }

  TestCommands() {
    table.add({"echo",
               {{"text", ArgKind::RequiredString}, {"extra", ArgKind::OptionalString}},
               bridge::Ordering::Concurrent,
               [this](const DecodedArgs& a) -> CommandResult {
                 ++runs;
                 return json(*a[0] + (a[1] ? "|" + *a[1] : ""));
               }});
    table.add(
        {"empty", {}, bridge::Ordering::Concurrent, [](const DecodedArgs&) -> CommandResult { return json(""); }});
    table.add({"nothing", {}, bridge::Ordering::Concurrent, [](const DecodedArgs&) -> CommandResult {
                 return json(nullptr);
               }});
    table.add({"fail",
               {{"text", ArgKind::RequiredString}},
               bridge::Ordering::Concurrent,
               [](const DecodedArgs& a) -> CommandResult { return command_error(*a[0]); }});
    table.add({"sleep",
               {{"ms", ArgKind::RequiredString}},
               bridge::Ordering::Concurrent,
               [](const DecodedArgs& a) -> CommandResult {
                 std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*a[0])));
                 return json(*a[0]);
               }});
    table.add({"serial",
               {{"tag", ArgKind::RequiredString}, {"ms", ArgKind::RequiredString}},
               bridge::Ordering::Serial,
               [this](const DecodedArgs& a) -> CommandResult {
                 std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*a[1])));
                 std::lock_guard lock(mutex);
                 serial_order.push_back(*a[0]);
                 return json(*a[0]);
               }});
    table.add({"pattern",
               {{"times", ArgKind::RequiredString}},
               bridge::Ordering::Concurrent,
               [](const DecodedArgs& a) -> CommandResult {
                 std::string out;
                 for (int i = 0, n = std::stoi(*a[0]); i < n; ++i) out += "a\u00e9\u2603\U0001F600";
                 return json(out);
               }});
    table.add({"measure",
               {{"text", ArgKind::RequiredString}},
               bridge::Ordering::Concurrent,
               [](const DecodedArgs& a) -> CommandResult { return json(a[0]->size()); }});
    table.add({"big",
               {{"bytes", ArgKind::RequiredString}},
               bridge::Ordering::Concurrent,
               [](const DecodedArgs& a) -> CommandResult { return json(std::string(std::stoul(*a[0]), 'x')); }});
    table.add({"gated",
               {{"bytes", ArgKind::RequiredString}},
               bridge::Ordering::Concurrent,
               [this](const DecodedArgs& a) -> CommandResult {
                 {
                   std::unique_lock lock(mutex);
                   gate_changed.wait_for(lock, std::chrono::seconds(30), [this] { return gate_open; });
                 }
                 json result(std::string(std::stoul(*a[0]), 'x'));
                 ++gated_done;
                 return result;
               }});
  }
  ~TestCommands() { open_gate(); }
};

class Bridge : public ::testing::Test {
 protected:
  TestCommands commands;
  std::unique_ptr<PageHarness> page;
  bool navigation_guard = true;
  void SetUp() override {
    HarnessOptions options;
    options.commands = &commands.table;
    options.navigation_guard = navigation_guard;
    page = std::make_unique<PageHarness>(options);
  }
  void TearDown() override {
    for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
  }
  // The outcome of one invoke as the page sees it.
  json outcome(const std::string& call, std::chrono::milliseconds limit = 15s) {
    return page->run("try { const v = await " + call +
                         "; return {ok: v, type: v === null ? 'null' : typeof v}; }"
                         " catch (e) { return {err: e, type: typeof e}; }",
                     limit);
  }
};

TEST_F(Bridge, ValuesAndRejectionsAsThePageSeesThem) {
  struct Case {
    const char* call;
    json expected;
  } cases[] = {
      {"__NATIVE__.core.invoke('echo', {text: 'hi'})", {{"ok", "hi"}, {"type", "string"}}},
      {"__NATIVE__.core.invoke('echo', {text: 'hi', extra: null, more: 5})", {{"ok", "hi"}, {"type", "string"}}},
      {"__NATIVE__.core.invoke('echo', {text: 'h\\u00e9\\u2603\\ud83d\\ude00', extra: '\\u0000'})",
       {{"ok", "h\u00e9\u2603\U0001F600|" + std::string(1, '\0')}, {"type", "string"}}},
      {"__NATIVE__.core.invoke('empty')", {{"ok", ""}, {"type", "string"}}},
      {"__NATIVE__.core.invoke('nothing', {})", {{"ok", nullptr}, {"type", "null"}}},
      {"__NATIVE__.core.invoke('fail', {text: 'HTTP 500 '})", {{"err", "HTTP 500 "}, {"type", "string"}}},
      {"__NATIVE__.core.invoke('echo', {})",
       {{"err", "invalid args `text` for command `echo`: command echo missing required key text"}, {"type", "string"}}},
      {"__NATIVE__.core.invoke('echo', {text: 7})",
       {{"err", "invalid args `text` for command `echo`: invalid type: integer, expected a string"},
        {"type", "string"}}},
      {"__NATIVE__.core.invoke('echo', 'text')",
       {{"err", "invalid args `text` for command `echo`: command echo missing required key text"}, {"type", "string"}}},
      {"__NATIVE__.core.invoke('ECHO', {text: 'x'})", {{"err", "Command ECHO not found"}, {"type", "string"}}},
      {"__NATIVE__.core.invoke('echo', {text: 1n})", {{"type", "string"}}},  // not serialisable: a string rejection
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    json got = outcome(c.call);
    if (!c.expected.contains("ok") && !c.expected.contains("err")) got.erase("err"), got.erase("ok");
    EXPECT_EQ(got, c.expected);
  }
}

// Page script hooks everything a call might pass through after the document
// started (the objects being serialised, JSON, the prototypes of functions,
// promises, strings and arrays, the handler's postMessage) and records every
// value it sees. The per-run secret (64 hex digits) must show in none of
// them, nor in the entry point's source text.
TEST_F(Bridge, TheEntryPointCannotBeReplacedOrRead) {
  const json r = page->run(R"JS(
    const hex64 = /[0-9a-f]{64}/;
    const seen = [];
    const show = (value) => {
      if (typeof value === 'string') return value;
      if (value === null || typeof value !== 'object') return String(value);
      return Object.entries(value).map(([k, v]) => k + '=' + (typeof v === 'object' ? '[object]' : String(v))).join(',');
    };
    let noting = false;  // the recording itself goes through hooked functions
    const note = (where, values) => {
      if (noting) return;
      noting = true;
      try { for (const v of values) seen.push(where + ': ' + show(v)); } catch (e) {} finally { noting = false; }
    };

    const before = __NATIVE__.core.invoke;
    try { __NATIVE__ = null; } catch (e) {}
    try { __NATIVE__.core.invoke = () => 'stolen'; } catch (e) {}

    const real = {
      stringify: JSON.stringify, call: Function.prototype.call, apply: Function.prototype.apply,
      bind: Function.prototype.bind, then: Promise.prototype.then, concat: String.prototype.concat,
      join: Array.prototype.join, handler: window.webkit.messageHandlers.quiltane,
      post: window.webkit.messageHandlers.quiltane.postMessage,
    };
    const reflect = Reflect.apply;
    const hooks = () => {
      Object.prototype.toJSON = function () { note('toJSON', [this]); return this; };
      JSON.stringify = function (...a) { note('JSON.stringify', a); return reflect(real.stringify, JSON, a); };
      Function.prototype.call = function (self, ...a) { note('call', [self, ...a]); return reflect(this, self, a); };
      Function.prototype.apply = function (self, a) { note('apply', [self, ...(a || [])]); return reflect(this, self, a || []); };
      Function.prototype.bind = function (...a) { note('bind', a); return reflect(real.bind, this, a); };
      Promise.prototype.then = function (...a) { note('then', a); return reflect(real.then, this, a); };
      String.prototype.concat = function (...a) { note('concat', [String(this), ...a]); return reflect(real.concat, this, a); };
      Array.prototype.join = function (...a) { note('join', [...this]); return reflect(real.join, this, a); };
      try { real.handler.postMessage = function (m) { note('postMessage', [m]); return reflect(real.post, real.handler, [m]); }; } catch (e) {}
    };
    const unhook = () => {
      Function.prototype.call = real.call; Function.prototype.apply = real.apply; Function.prototype.bind = real.bind;
      Promise.prototype.then = real.then; String.prototype.concat = real.concat; Array.prototype.join = real.join;
      JSON.stringify = real.stringify; delete Object.prototype.toJSON;
      try { real.handler.postMessage = real.post; } catch (e) {}
    };
    hooks();
    let pending;
    try { pending = __NATIVE__.core.invoke('echo', {text: 'still', extra: 'x'}); } finally { unhook(); }
    const v = await pending;
    return {same: before === __NATIVE__.core.invoke, v, hooksSawTheCall: seen.some((s) => s.includes('still')),
            leaks: seen.filter((s) => hex64.test(s)), inSource: hex64.test(String(__NATIVE__.core.invoke))};
  )JS");
  EXPECT_EQ(r["same"], true);
  EXPECT_EQ(r["v"], "still|x");
  EXPECT_EQ(r["hooksSawTheCall"], true) << "the hooks saw nothing, so they prove nothing";
  EXPECT_EQ(r["leaks"], json::array()) << r;
  EXPECT_EQ(r["inSource"], false);
}

TEST_F(Bridge, CallsOverlapAndTheWindowStaysResponsive) {
  const json r = page->run(R"JS(
    let ticks = 0;
    const timer = setInterval(() => ticks++, 20);
    const order = [];
    const slow = __NATIVE__.core.invoke('sleep', {ms: '800'}).then(v => order.push('slow'));
    const fast = __NATIVE__.core.invoke('sleep', {ms: '10'}).then(v => order.push('fast'));
    await Promise.all([slow, fast]);
    clearInterval(timer);
    return {order, ticks};
  )JS");
  EXPECT_EQ(r["order"], json::array({"fast", "slow"}));
  EXPECT_GE(r["ticks"].get<int>(), 10) << "the page's timers stalled while a command ran";
}

TEST_F(Bridge, SerialCommandsRunInCallOrder) {
  const json r = page->run(R"JS(
    const calls = [];
    for (let i = 0; i < 6; i++) calls.push(__NATIVE__.core.invoke('serial', {tag: String(i), ms: String(60 - i * 10)}));
    return await Promise.all(calls);
  )JS");
  EXPECT_EQ(r, json::array({"0", "1", "2", "3", "4", "5"}));
  std::lock_guard lock(commands.mutex);
  EXPECT_EQ(commands.serial_order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

TEST_F(Bridge, CarriesTenMebibytesWhole) {
  const json r = page->run(R"JS(
    const v = await __NATIVE__.core.invoke('big', {bytes: '10485760'});
    return {length: v.length, ends: v[0] + v[v.length - 1]};
  )JS");
  EXPECT_EQ(r["length"], 10485760);
  EXPECT_EQ(r["ends"], "xx");
}

TEST_F(Bridge, LargeResultsArriveWholeWithMultiByteCharactersAcrossPieces) {
  // 10 bytes of UTF-8 per repetition, so piece boundaries fall inside characters.
  const json r = page->run(R"JS(
    const want = 'a\u00e9\u2603\ud83d\ude00'.repeat(300000);
    const [one, two] = await Promise.all([__NATIVE__.core.invoke('pattern', {times: '300000'}),
                                          __NATIVE__.core.invoke('pattern', {times: '300000'})]);
    const small = await __NATIVE__.core.invoke('pattern', {times: '3'});
    return {one: one === want, two: two === want, small};
  )JS");
  EXPECT_EQ(r["one"], true);
  EXPECT_EQ(r["two"], true);
  EXPECT_EQ(r["small"], "a\u00e9\u2603\U0001F600a\u00e9\u2603\U0001F600a\u00e9\u2603\U0001F600");
}

// A page that breaks Function.prototype.call, through which the entry point
// reads a large result's pieces, makes a call whose result it never reads.
constexpr const char* kCallWithoutReading = R"JS(
  const call = Function.prototype.call;
  Function.prototype.call = function () { throw new Error('nothing is read'); };
  try { window.__unread = __NATIVE__.core.invoke(COMMAND, ARGS).catch(() => null); }
  finally { Function.prototype.call = call; }
  return null;)JS";

std::string call_without_reading(const std::string& command, const std::string& args) {
  std::string script = kCallWithoutReading;
  script.replace(script.find("COMMAND"), 7, json(command).dump());
  script.replace(script.find("ARGS"), 4, args);
  return script;
}

// A large result waits in the bridge until its page has read it in pieces.
// An answer that arrives after its page has gone is dropped, not kept for a
// page that will never read it. (The old document can linger after the
// reload and read it after all; so it is kept from reading, as below.)
TEST_F(Bridge, AReloadGetsAFreshEntryPointAndDropsOldAnswers) {
  page->run(call_without_reading("gated", "{bytes: '3145728'}"));
  page->reload();
  EXPECT_TRUE(page->wait_until("typeof __NATIVE__ === 'object' && typeof window.__unread === 'undefined'"));
  EXPECT_EQ(page->run("return await __NATIVE__.core.invoke('echo', {text: 'after'});"), "after");
  commands.open_gate();
  ASSERT_TRUE(pump_until([&] { return commands.gated_done.load() == 1; }));
  page->pump(300ms);  // the answer reaches the bridge for a page that is gone
  EXPECT_EQ(page->bridge()->held_results(), 0u) << "a result is held for the page that is gone";
  EXPECT_EQ(page->run("return await __NATIVE__.core.invoke('echo', {text: 'still'});"), "still");
}

// A large result its page had not read when the page was reloaded is let go.
TEST_F(Bridge, AReloadLetsGoOfResultsItsPageDidNotRead) {
  page->run(call_without_reading("big", "{bytes: '3145728'}"));
  ASSERT_TRUE(pump_until([&] { return page->bridge()->held_results() == 1; })) << "no result is held";
  page->reload();
  EXPECT_EQ(page->bridge()->held_results(), 0u) << "the unread result outlived its page";
}

// The bridge reads a message only when it is no larger than kMessageCap and
// starts with this run's secret; the page's own calls fit up to the byte. A
// call that would be answered ("measure" gives its text's length) is refused
// unread once its message is a byte over, and the command never runs.
TEST_F(Bridge, MessagesOverTheCapAreRefusedUnread) {
  // The message of invoke('measure', {text}) is {"s":"SECRET","c":"measure","a":{"text":"TEXT"}}.
  const std::size_t overhead = std::string(R"({"s":"","c":"measure","a":{"text":""}})").size() + 64;
  const std::size_t fits = bridge::kMessageCap - overhead;
  const auto before = page->bridge()->message_counts();
  // 64 MiB through the page, the bridge and back: seconds on a loaded machine.
  const auto call = [&](std::size_t n) {
    return outcome("__NATIVE__.core.invoke('measure', {text: 'x'.repeat(" + std::to_string(n) + ")})", 60s);
  };
  EXPECT_EQ(call(fits), json({{"ok", fits}, {"type", "number"}}));
  EXPECT_EQ(call(fits + 1), json({{"err", bridge::too_big_text(bridge::kMessageCap + 1)}, {"type", "string"}}));
  // (Only the error is compared: an echo that went through would print 64 MiB.)
  const json echoed =
      outcome("__NATIVE__.core.invoke('echo', {text: 'x'.repeat(" + std::to_string(bridge::kMessageCap) + ")})", 60s);
  EXPECT_EQ(echoed.value("err", json("(answered)")), bridge::too_big_text(bridge::kMessageCap + overhead - 3));
  EXPECT_EQ(commands.runs.load(), 0) << "a message over the cap was read";
  const auto after = page->bridge()->message_counts();
  EXPECT_EQ(after.too_big - before.too_big, 2u);
  EXPECT_EQ(after.without_secret, before.without_secret);
  // The page's calls keep working.
  EXPECT_EQ(page->run("return await __NATIVE__.core.invoke('echo', {text: 'after'});"), "after");
}

// Pages from a loopback web server stand in for the remote sites: as a
// document the top frame navigated to, and in a frame of such a document
// (the app page itself frames nothing: its policy has no frame source).
// Each reports what it sees back to its server, since script evaluation
// reaches only the top frame. None of them holds the secret: their messages,
// forged, over the cap, or not strings, are refused unread.
constexpr const char* kRemotePage = R"HTML(<!doctype html><script>
  const report = (what, value) => fetch('/report?' + what + '=' + encodeURIComponent(value));
  report('native', typeof window.__NATIVE__);
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quiltane;
  if (!h) { report('handler', 'none'); }
  else {
    const forged = [
      '{"c":"echo","a":{"text":"x"}}',
      '{"s":"0000000000000000000000000000000000000000000000000000000000000000","c":"echo","a":{"text":"x"}}',
      '{"s":"","c":"empty","a":{}}',
      {s: 'x', c: 'echo', a: {text: 'x'}},
      '{"s":"' + 'x'.repeat(OVER_THE_CAP) + '","c":"echo","a":{"text":"x"}}',
    ];
    forged.forEach((m, i) => h.postMessage(m).then(
      (v) => report('forged' + i, 'resolved:' + v),
      (e) => report('forged' + i, 'rejected:' + (e && e.message !== undefined ? e.message : e))));
  }
</script>)HTML";

// The app page's bridge, its navigation guard left out: the bridge's own rule
// must hold without it, and the guard keeps foreign documents out of the top
// frame.
class BridgeInAnUnguardedWindow : public Bridge {
 protected:
  LoopbackServer remote;
  std::mutex mutex;
  std::map<std::string, std::string> reports;

  void SetUp() override {
    std::string page_text = kRemotePage;
    // A message one byte over the cap.
    const std::size_t besides = std::string_view(R"({"s":"","c":"echo","a":{"text":"x"}})").size();
    const std::string over = std::to_string(bridge::kMessageCap + 1 - besides);
    page_text.replace(page_text.find("OVER_THE_CAP"), std::string_view("OVER_THE_CAP").size(), over);
    remote.http().Get("/page", [page_text](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_text, "text/html");
    });
    remote.http().Get("/outer", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<!doctype html><iframe src="/page"></iframe>)", "text/html");
    });
    remote.http().Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      for (const auto& [k, v] : req.params) reports[k] = v;
      res.set_content("ok", "text/plain");
    });
    navigation_guard = false;
    Bridge::SetUp();
  }
  bool wait_reports(std::size_t n) {
    return pump_until([&] {
      std::lock_guard lock(mutex);
      return reports.size() >= n;
    });
  }
  void expect_locked_out(const bridge::MessageCounts& before) {
    const std::string refused = "rejected:" + std::string(bridge::kWithoutSecretText);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports["native"], "undefined");
    EXPECT_EQ(reports["forged0"], refused);
    EXPECT_EQ(reports["forged1"], refused);
    EXPECT_EQ(reports["forged2"], refused);
    EXPECT_EQ(reports["forged3"], refused);
    EXPECT_EQ(reports["forged4"], "rejected:" + bridge::too_big_text(bridge::kMessageCap + 1));
    EXPECT_EQ(commands.runs.load(), 0);
    // Counted where the bridge refuses a message before reading it. (The app
    // page's own calls, until it is gone, are read: "read" is not the test's.)
    const auto after = page->bridge()->message_counts();
    EXPECT_EQ(after.without_secret - before.without_secret, 4u);
    EXPECT_EQ(after.too_big - before.too_big, 1u);
  }
};

TEST_F(BridgeInAnUnguardedWindow, ATopFrameNavigatedAwayGetsNoEntryPointAndIsRefused) {
  const auto before = page->bridge()->message_counts();
  webkit_web_view_load_uri(page->view(), remote.url("/page").c_str());
  ASSERT_TRUE(wait_reports(6));
  expect_locked_out(before);
}

TEST_F(BridgeInAnUnguardedWindow, AFrameOfARemoteDocumentGetsNoEntryPointAndIsRefused) {
  const auto before = page->bridge()->message_counts();
  webkit_web_view_load_uri(page->view(), remote.url("/outer").c_str());
  ASSERT_TRUE(wait_reports(6));
  expect_locked_out(before);
}

}  // namespace
}  // namespace quiltane::test

namespace quiltane::test {
namespace {

// The program's own command table, called from the page as the worker does.
TEST(BridgeWithProgramCommands, LocalHttpFromThePage) {
  LoopbackServer server;
  server.http().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"m"}]})", "application/json");
  });
  PageHarness page;
  struct Case {
    std::string call;
    json expected;
  } cases[] = {
      {"testSurface.invoke('local_http', {method: 'GET', url: '" + server.url("/api/tags") + "'})",
       {{"ok", R"({"models":[{"name":"m"}]})"}}},
      {"testSurface.invoke('local_http', {method: 'get', url: '" + server.url("/api/tags") +
           "', body: null, auth: null})",
       {{"ok", R"({"models":[{"name":"m"}]})"}}},
      {"testSurface.invoke('local_http', {method: 'GET', url: 'https://127.0.0.1:11434/api/tags'})",
       {{"err", "local_http only allows localhost endpoints"}}},
      {"testSurface.invoke('local_http', {method: 'PUT', url: 'http://192.168.1.5/'})",
       {{"err", "local_http only allows localhost endpoints"}}},
      {"testSurface.invoke('local_http', {method: 1, url: '" + server.url("/api/tags") + "'})",
       {{"err", "invalid args `method` for command `local_http`: invalid type: integer, expected a string"}}},
      {"testSurface.invoke('local_http', {method: 'GET'})",
       {{"err", "invalid args `url` for command `local_http`: command local_http missing required key url"}}},
      {"testSurface.invoke('local_admit', {url: '" + server.url("/api/tags") + "'})", {{"ok", nullptr}}},
      {"testSurface.invoke('local_admit', {url: 'http://localhost./'})",
       {{"ok", "local_http only allows localhost endpoints"}}},
      {"testSurface.invoke('local_admit', {})",
       {{"err", "invalid args `url` for command `local_admit`: command local_admit missing required key url"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(page.run("try { return {ok: await " + c.call + "}; } catch (e) { return {err: e}; }"), c.expected);
  }
  EXPECT_EQ(server.count("/api/tags"), 2u) << "local_admit sends nothing";
}

}  // namespace
}  // namespace quiltane::test
