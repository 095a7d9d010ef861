// How the worker is doing: the rate lines under the cards, the day's chart
// with its accessible name, the history kept in local storage, and the status
// line's reason when no task comes. Time is driven through the page's
// replaceable clock (testSurface.stats.now), so hours pass without waiting; the
// last tests run the real worker loop against a substitute coordinator and a
// stub model server. The statistics' own rules, a day and a week of them, are
// in tests/page_logic/stats.test.mjs.
#include <cmath>
#include <regex>

#include "worker_fixture.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

constexpr long long kMinute = 60 * 1000;
constexpr long long kBucket = 10 * kMinute;
constexpr long long kHour = 60 * kMinute;
// A moment on a 10-minute boundary (so also a minute boundary), far from now.
constexpr long long kT0 = 3166667LL * kBucket;

// Script put in front of every snippet: the page's clock on __clock.t, and one
// task as the worker loop reports it (handed out, the model's answer, the
// result posted).
constexpr const char* kPrelude = R"JS(
if (!window.__clock) window.__clock = { t: 0 };
testSurface.stats.now = () => window.__clock.t;
const at = (t) => { window.__clock.t = t; };
const task = (modelMs, ok, tokens) => {
  testSurface.stats.taskHandedOut();
  window.__clock.t += modelMs;
  testSurface.stats.modelAnswer(tokens === undefined ? {} : { usage: { completion_tokens: tokens } });
  testSurface.stats.modelDone();
  testSurface.stats.taskPosted(ok);
};
const shown = () => {
  testSurface.drawStats();
  return {
    earn: $('s-earn-rate').textContent,
    tasks: $('s-task-rate').textContent,
    last: $('s-last').textContent,
    model: $('s-model').textContent,
    name: $('s-chart').getAttribute('aria-label'),
    role: $('s-chart').getAttribute('role'),
    bars: Array.from($('s-chart').children, (r) =>
      [r.getAttribute('class'), Math.floor(Number(r.getAttribute('x'))), Number(r.getAttribute('height'))]),
  };
};
const stored = () => JSON.parse(localStorage.getItem('qn_history'));
)JS";

std::string js_str(const std::string& text) { return json(text).dump(); }

std::string name_of(int answered, int failed) {
  return "Tasks per 10 minutes, last 24 hours: " + std::to_string(answered) + " answered, " + std::to_string(failed) +
         " failed";
}

class DrivenStats : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void TearDown() override {
    if (page) {
      for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
    }
    page.reset();
    if (!data_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(data_dir, ignored);
    }
  }

  void open() {
    if (data_dir.empty()) data_dir = make_temp_dir("quiltane-stats");
    HarnessOptions options;
    options.data_dir = data_dir;
    options.show = false;
    page = std::make_unique<PageHarness>(options);
    // The first model detection (nothing answers) has reported.
    ASSERT_TRUE(page->wait_until("document.querySelectorAll('#log .l').length >= 1", 30s));
  }

  json js(const std::string& body) { return page->run(std::string(kPrelude) + body); }

  std::filesystem::path data_dir;
  std::unique_ptr<PageHarness> page;
};

// Tasks land in the 10-minute bucket of the moment their result is posted; the
// chart shows the last 144 buckets, the current one at the right. The roll-over
// through a day and the sliver rule are in tests/page_logic/stats.test.mjs and
// chart.test.mjs; here, that the page draws and stores them.
TEST_F(DrivenStats, BucketsRollOverInTheChartAndTheStoredHistory) {
  struct Step {
    const char* name;
    long long at;          // from kT0
    std::string script;    // events at that moment
    int answered, failed;  // the chart's totals
    json bars;             // [class, bucket 0..143, height]
    json stored;           // [bucket index - kT0's, answered, failed]
  } steps[] = {
      {"the last millisecond of the first bucket",
       kBucket - 1,
       "task(0, true); task(0, true); task(0, false);",
       2,
       1,
       {{"a", 143, 2}, {"f", 143, 1}},
       {{0, 2, 1}}},
      {"the next bucket begins",
       kBucket,
       "task(0, true);",
       3,
       1,
       {{"a", 142, 2}, {"f", 142, 1}, {"a", 143, 1}},
       {{0, 2, 1}, {1, 1, 0}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const json got = js("at(" + std::to_string(kT0 + step.at) + "); " + step.script +
                        " return {shown: shown(),"
                        " stored: (stored() || []).map(([i, a, f]) => [i - " +
                        std::to_string(kT0 / kBucket) + ", a, f])};");
    EXPECT_EQ(got["shown"]["name"], name_of(step.answered, step.failed));
    EXPECT_EQ(got["shown"]["role"], "img");
    EXPECT_EQ(got["shown"]["bars"], step.bars);
    EXPECT_EQ(got["stored"], step.stored);
  }
}

// The history is read back at the next start; what is stored there is taken
// only where it is a well-formed [bucket, answered, failed] (the cases of that
// rule are in tests/page_logic/stats.test.mjs).
TEST_F(DrivenStats, HistorySurvivesARestart) {
  js("at(" + std::to_string(kT0) +
     "); task(0, true); task(0, true); task(0, true); task(0, false);"
     "at(" +
     std::to_string(kT0 + 2 * kHour) + "); for (let i = 0; i < 5; i++) task(0, true);");
  // Local storage reaches WebKit's store on its own time: a page closed at
  // once may go before its last write does, as a program closed within a
  // moment of a task would. The restart here is one that comes later.
  const long long first = kT0 / kBucket;
  const std::string saved =
      "[[" + std::to_string(first) + ",3,1],[" + std::to_string(first + 2 * kHour / kBucket) + ",5,0]]";
  ASSERT_TRUE(pump_until([&] { return !files_holding(data_dir, saved).empty(); }, 60s))
      << "the history never reached " << data_dir;
  page.reset();
  open();
  const json after = js("at(" + std::to_string(kT0 + 2 * kHour + 5 * kMinute) + "); return shown();");
  EXPECT_EQ(after["name"], name_of(8, 1));
  EXPECT_EQ(after["bars"], json({{"a", 131, 3}, {"f", 131, 1}, {"a", 143, 5}}));
  // The session's own figures start afresh.
  EXPECT_EQ(after["tasks"], "–/h");
  EXPECT_EQ(after["last"], "none answered yet");
  EXPECT_EQ(after["model"], "model: no task answered yet");

  const long long b0 = kT0 / kBucket;
  struct Case {
    const char* name;
    std::string stored;
    int answered, failed;
  } cases[] = {
      {"malformed entries are skipped",
       "[[" + std::to_string(b0) + ",1,2],[" + std::to_string(b0 - 1) + ",\"x\",1],[" + std::to_string(b0 - 2) +
           ",-1,0],[" + std::to_string(b0 - 3) + ",1],null,[" + std::to_string(b0 - 4) + ",4,0,0],[" +
           std::to_string(b0 - 5) + ",4,0]]",
       5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    js("localStorage.setItem('qn_history', " + json(c.stored).dump() + ");");
    page->reload();
    const json shown = js("at(" + std::to_string(kT0) + "); return [shown().name, testSurface.stats.history.size];");
    EXPECT_EQ(shown[0], name_of(c.answered, c.failed));
    EXPECT_LE(shown[1].get<int>(), 144);
  }
}

// The rate lines after an hour: a task every 2 minutes, each taking the model
// 1 s + 0.2 s × k with 20 tokens per second, every tenth one failing; an
// earnings answer after each, 0.5 OVK per answer on top of 10 OVK earned
// before. The lines through the next hour, and the rates' rules, are in
// tests/page_logic/stats.test.mjs and format.test.mjs.
TEST_F(DrivenStats, RatesOverAnHour) {
  js("at(" + std::to_string(kT0) +
     "); testSurface.stats.earningStarted(); testSurface.stats.earningsAnswer(10);"
     "window.__run = (fromK, toK) => {"
     "  for (let k = fromK; k <= toK; k++) {"
     "    const ms = 1000 + 200 * k;"
     "    at(" +
     std::to_string(kT0) +
     " + k * 120000 - ms);"
     "    task(ms, k % 10 !== 0, ms * 20 / 1000);"
     "    testSurface.stats.earningsAnswer(10 + 0.5 * testSurface.stats.answered);"
     "  }"
     "};");
  struct Checkpoint {
    const char* name;
    std::string script;  // run before looking
    long long at;
    std::string earn, tasks, last, model;
  } checks[] = {
      {"the first task, posted at 2 min", "__run(1, 1);", 2 * kMinute, "15 OVK/h", "30/h · 100% answered",
       "last answered 0 s ago", "model: 1.2 s per task (median of 1), 20 tokens/s"},
      {"after the hour: 27 answered, 3 failed", "__run(2, 30);", kHour, "13.5 OVK/h", "27/h · 90% answered",
       "last answered 2 min ago", "model: 4.7 s per task (median of 20), 20 tokens/s"},
  };
  for (const Checkpoint& c : checks) {
    SCOPED_TRACE(c.name);
    const json got = js(c.script + " at(" + std::to_string(kT0 + c.at) + "); return shown();");
    EXPECT_EQ(got["earn"], c.earn);
    EXPECT_EQ(got["tasks"], c.tasks);
    EXPECT_EQ(got["last"], c.last);
    EXPECT_EQ(got["model"], c.model);
  }

  // The answered share is never rounded up to 100% while a task failed.
  const json shares = js(R"JS(
    return [[2, 1], [19999, 1]].map(([a, f]) => testSurface.formatShare(a * 100 / (a + f)));)JS");
  EXPECT_EQ(shares, json({"66.6%", "99.9%"}));
}

// ---------------------------------------------------------------------------
// With the real worker loop

class WorkerStats : public WorkerTest {
 protected:
  json js(const std::string& body) { return page->run(std::string(kPrelude) + body); }
  std::string status() { return page->run("return $('run-t').textContent;").get<std::string>(); }
  std::size_t nexts() { return requests_to("/v1/worker/next").size(); }
  bool wait_nexts(std::size_t count) {
    return pump_until([&] { return nexts() >= count; });
  }
};

std::string no_task_text(int minutes) {
  return "Earning. No task for this worker's capabilities (text) has come in the last " + std::to_string(minutes) +
         " minutes.";
}

// While earning, after 10 minutes of next-task answers without a task, the
// status line says so (no log line per poll, the dot stays green); a task
// takes it away, and so does a new Start.
TEST_F(WorkerStats, NoTaskForTenMinutesShowsInTheStatusLine) {
  start_model();
  start_coordinator();
  open_page();
  set_field("e-model", "llama3.2:latest");
  js("at(" + std::to_string(kT0) + ");");
  click_toggle();
  ASSERT_TRUE(wait_for_line("registered as "));
  const std::size_t lines_at_start = line_count();

  struct Step {
    const char* name;
    long long at;
    std::string status;
  } steps[] = {
      {"10 min", 10 * kMinute, no_task_text(10)},
      {"23 min 30 s", 23 * kMinute + 30 * 1000, no_task_text(23)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    js("at(" + std::to_string(kT0 + step.at) + ");");
    // Two more polls, so that one has been answered at this time.
    ASSERT_TRUE(wait_nexts(nexts() + 2));
    EXPECT_TRUE(page->wait_until("$('run-t').textContent === " + js_str(step.status))) << status();
    EXPECT_EQ(page->run("return $('run-d').className;"), "d run");
  }
  EXPECT_EQ(line_count(), lines_at_start) << "no log line per poll";

  // A task comes: the reason goes.
  set_tasks(ojson::array({ojson{{"taskId", "late"}, {"modality", "text"}, {"ask", "At last."}}}));
  ASSERT_TRUE(wait_for_line("  answered: At last."));
  EXPECT_TRUE(page->wait_until("$('run-t').textContent === " + js_str(running_look().status))) << status();
  // Ten minutes after that task, with none since, it is back.
  js("at(" + std::to_string(kT0 + 33 * kMinute + 30 * 1000) + ");");
  ASSERT_TRUE(wait_nexts(nexts() + 2));
  EXPECT_TRUE(page->wait_until("$('run-t').textContent === " + js_str(no_task_text(10)))) << status();

  // Stop shows the idle look; a Start an hour later begins counting afresh.
  click_toggle();
  EXPECT_EQ(look(), idle_look());
  ASSERT_TRUE(wait_loop_ended());
  js("at(" + std::to_string(kT0 + 2 * kHour) + ");");
  click_toggle();
  const std::size_t before = nexts();
  ASSERT_TRUE(wait_nexts(before + 2));
  page->pump(1100ms);  // a tick of the statistics display
  EXPECT_EQ(look(), running_look());
}

// Real tasks through the real loop: the chart, its name and the rate lines
// tell what happened, and nothing new reached the coordinator.
TEST_F(WorkerStats, RealTasksShowInTheChartAndTheRates) {
  // Task b fails: the model server answers it with a cut-off body.
  start_model({{"models", {"llama3.2:latest"}},
               {"rules",
                {{{"match", {{"user_contains", "broken"}}}, {"raw", "{\"choices\":["}},
                 {{"match", {{"path", "/v1/chat/completions"}}}, {"delay_ms", 60}, {"echo", true}}}}});
  start_coordinator(ojson::array({
      ojson{{"taskId", "a"}, {"modality", "text"}, {"ask", "one two three four five six"}},
      ojson{{"taskId", "b"}, {"modality", "text"}, {"ask", "broken"}},
      ojson{{"taskId", "c"}, {"modality", "text"}, {"ask", "seven eight"}},
      ojson{{"taskId", "d"}, {"modality", "text"}, {"ask", "nine"}},
  }));
  open_page();
  set_field("e-model", "llama3.2:latest");
  // The page's clock runs with real time, from kT0; the test can move it on.
  js("window.__offset = 0; const began = Date.now();"
     "testSurface.stats.now = () => " +
     std::to_string(kT0) + " + (Date.now() - began) + window.__offset;");
  click_toggle();
  ASSERT_TRUE(wait_for_line("  answered: nine"));
  ASSERT_TRUE(page->wait_until("$('s-chart').getAttribute('aria-label') === " + js_str(name_of(3, 1)), 5s))
      << page->run("return $('s-chart').getAttribute('aria-label');");
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());

  // Two minutes on, and the earnings answer of that moment.
  page->run("window.__offset = 120000; await testSurface.pollEarnings(); testSurface.drawStats();");
  const json shown = page->run(
      "return [$('s-task-rate').textContent, $('s-earn-rate').textContent, $('s-last').textContent,"
      " $('s-model').textContent, $('s-chart').children.length];");
  std::smatch m;
  const std::string tasks = shown[0];
  ASSERT_TRUE(std::regex_match(tasks, m, std::regex(R"(([\d.]+)/h · 75% answered)"))) << tasks;
  // 3 tasks in a little over 2 minutes (the test's own steps take some real seconds too).
  EXPECT_LE(std::stod(m[1]), 3 * 60 / 2.0);
  EXPECT_GE(std::stod(m[1]), 3 * 60 / 2.5);
  const std::string earn = shown[1];
  ASSERT_TRUE(std::regex_match(earn, m, std::regex(R"(([\d.]+) OVK/h)"))) << earn;
  // 0.25 OVK per answer; the first answer's earnings came before the first sample.
  EXPECT_GT(std::stod(m[1]), 0);
  EXPECT_LE(std::stod(m[1]), 3 * 0.25 * 60 / 2.0);
  EXPECT_EQ(shown[2], "last answered 2 min ago");
  const std::string model = shown[3];
  EXPECT_TRUE(std::regex_match(model, std::regex(R"(model: \d+ ms per task \(median of 3\), [\d,.]+ tokens/s)")))
      << model;
  EXPECT_EQ(shown[4], 2) << "one bucket: an answered and a failed bar";

  // What reached the coordinator: the worker's own requests only.
  for (const ojson& r : coordinator->requests()) {
    const std::string path = r["path"];
    EXPECT_TRUE(path == "/v1/health" || path.starts_with("/v1/worker/")) << path;
  }
  EXPECT_EQ(requests_to("/v1/worker/result").size(), 4u);
}

}  // namespace
}  // namespace quiltane::test
