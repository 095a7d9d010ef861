// Worker throughput and memory.
//
// Throughput: time per task of the real page's worker loop against an
// instant stub model and the substitute coordinator, set against two
// baselines from the same run: the same cycle run by hand in the page with
// nothing drawn (next task, model call, result and the earnings request; no
// log line, no card), measured before and after the run; and the bare cost
// of the three loopback round trips, made with httplib::Client against the same
// two servers. The first ratio is what the page's drawing and bookkeeping
// add; the second what the page, the web view, the bridge and local_http add
// on top of the wire.
//
// Memory: the proportional set size (PSS, from /proc/PID/smaps_rollup) of
// this process and its descendants (the WebKit web and network processes)
// after the page has loaded, after a warm-up, ten times along the run, and
// after it, before and after a full JavaScript collection in the web process
// (through the benchmarks' web process extension): memory that a collection
// gives back is a lazy heap, memory that stays is held; and once more after
// the web process's C library has handed back its free memory. With
// --collect a collection follows every reading along the run as well.
// Anonymous memory (what each process allocated for itself) is printed too,
// since PSS moves when other processes on the machine map or unmap the same
// libraries.
//
// usage: tests/isolated build-test/bench/worker/worker_bench [TASKS] [--collect]   (default 10000)
// It needs a display and the loopback ports the test build puts into the
// page (coordinator on the loopback address of the "bench" preset, models on 127.0.0.1:11434), which
// tests/isolated provides in a private network namespace.
#include <gtk/gtk.h>
#include <httplib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process_tree.h"
#include "common/quiet_cycle.h"
#include "common/web_process_gc.h"
#include "page_harness.h"
#include "stub_model_server.h"
#include "substitute_coordinator.h"
#include "test_addresses.h"

namespace {

using namespace std::chrono_literals;
using quiltane::tools::ojson;
using Clock = std::chrono::steady_clock;

using quiltane::test::kCoordinatorPort;  // the test build's coordinator address
constexpr int kModelPort = 11434;
constexpr long kWarmUpTasks = 300;

// The chat request the page sends for a free text task.
const std::string kChatBody = nlohmann::json{
    {"model", "llama3.2:latest"},
    {"max_tokens", 1024},
    {"messages",
     {{{"role", "system"},
       {"content",
        "You are an expert worker on the ORVIK Quiltane network. Answer accurately and concisely. Return only "
        "the answer."}},
      {{"role", "user"},
       {"content", "ping"}}}}}.dump();

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "worker_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Memory {
  long self_kib = 0, self_anonymous_kib = 0;
  std::map<std::string, long> child_kib;            // the descendants' PSS, by process name
  std::map<std::string, long> child_anonymous_kib;  // and their anonymous memory
  double total_mib() const {
    long kib = self_kib;
    for (const auto& [name, child] : child_kib) kib += child;
    return static_cast<double>(kib) / 1024.0;
  }
  double web_mib() const {
    const auto it = child_kib.find("WebKitWebProces");
    return it == child_kib.end() ? 0.0 : static_cast<double>(it->second) / 1024.0;
  }
};

// This process and every descendant.
Memory measure_memory() {
  Memory m;
  for (pid_t pid : quiltane::bench::process_tree(getpid())) {
    const long kib = quiltane::bench::pss_kib(pid);
    const long anonymous_kib = quiltane::bench::anonymous_kib(pid);
    if (pid == getpid()) {
      m.self_kib = kib;
      m.self_anonymous_kib = anonymous_kib;
    } else {
      const std::string name = quiltane::bench::process_name(pid);
      m.child_kib[name] += kib;
      m.child_anonymous_kib[name] += anonymous_kib;
    }
  }
  return m;
}

// Memory after a full JavaScript collection in the web process. The web
// process hands freed pages back to the system a little later: read after a
// short settle.
Memory measure_memory_collected(quiltane::test::PageHarness& page) {
  if (!quiltane::bench::collect_javascript_garbage(page.view())) die("the web process did not collect");
  page.pump(2s);
  return measure_memory();
}

// Memory once the web process's C library has also handed its free memory back.
Memory measure_memory_trimmed(quiltane::test::PageHarness& page) {
  if (!quiltane::bench::trim_c_heap(page.view())) die("the web process did not trim");
  page.pump(1s);
  return measure_memory();
}

// Microseconds per task of the bare round trips: next task, model call, result.
double bare_round_trips_us(long tasks) {
  httplib::Client coordinator("127.0.0.1", kCoordinatorPort);
  httplib::Client model("127.0.0.1", kModelPort);
  const std::string registration =
      R"({"id":"bench-baseline","standing":0.8,"stake":150,"miner":false,"capabilities":["text"]})";
  auto reg = coordinator.Post("/v1/worker/register", registration, "application/json");
  if (!reg || reg->status != 200) die("baseline registration failed");
  const std::string token = nlohmann::json::parse(reg->body)["token"];

  const auto start = Clock::now();
  for (long i = 0; i < tasks; ++i) {
    auto next = coordinator.Get("/v1/worker/next?token=" + token);
    if (!next || next->status != 200) die("baseline next-task request failed");
    const auto task = nlohmann::json::parse(next->body);
    auto answer = model.Post("/v1/chat/completions", kChatBody, "application/json");
    if (!answer || answer->status != 200) die("baseline model request failed");
    const std::string content = nlohmann::json::parse(answer->body)["choices"][0]["message"]["content"];
    const nlohmann::json result = {{"token", token}, {"taskId", task["taskId"]}, {"answer", content}};
    auto posted = coordinator.Post("/v1/worker/result", result.dump(), "application/json");
    if (!posted) die("baseline result request failed");
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(tasks);
}

long tasks_done(quiltane::test::PageHarness& page) {
  auto value = page.try_run("return testSurface.tasksDone;");
  return value && value->is_number() ? value->get<long>() : -1;
}

// Runs the main loop until the page has answered `count` tasks in all.
void wait_for_tasks(quiltane::test::PageHarness& page, long count) {
  const auto start = Clock::now();
  while (tasks_done(page) < count) {
    page.pump(100ms);
    if (Clock::now() - start > 30min) die("the worker stalled at " + std::to_string(tasks_done(page)) + " tasks");
  }
}

// Milliseconds per request, measured in the page, of the kinds of request a
// task is made of.
nlohmann::json page_request_costs(quiltane::test::PageHarness& page) {
  return page.run(R"JS(
    const rounds = 50;
    const time = async (call) => {
      await call();
      const t0 = performance.now();
      for (let i = 0; i < rounds; i++) await call();
      return (performance.now() - t0) / rounds;
    };
    const chat = JSON.stringify({model: 'llama3.2:latest', max_tokens: 1024,
                                 messages: [{role: 'user', content: 'ping'}]});
    return {
      fetch_get: await time(() => fetch(testSurface.COORD + '/v1/health').then((r) => r.json())),
      fetch_post: await time(() => fetch(testSurface.COORD + '/v1/worker/result', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                     body: JSON.stringify({token: 'none', taskId: 0, answer: ''})})),
      local_http: await time(() => testSurface.invoke('local_http', {method: 'POST', url: 'http://127.0.0.1:11434/v1/chat/completions', body: chat})),
      log_line: await time(async () => testSurface.log('bench', 'ok')),
    };
  )JS",
                  120s);
}

// Milliseconds per task of the page's own worker cycle (next task, model
// call, result, earnings request) run by hand in the page with the worker
// stopped: with hooks that draw nothing, or with the worker's own (its two
// Activity log lines, statistics, card update and earnings shown). The
// difference is what drawing and bookkeeping cost each task.
double page_cycle_ms(quiltane::test::PageHarness& page, bool with_ui) {
  page.run(quiltane::bench::kQuietHooksJs);
  const std::string script =
      std::string("const hooks = ") + (with_ui ? "testSurface.WORKER_HOOKS" : "quietHooks") + ";" + R"JS(
    const rounds = 100;
    const run = testSurface.newRun();
    const state = testSurface.newCycleState();
    const t0 = performance.now();
    for (let i = 0; i < rounds; i++) {
      if (await testSurface.cycle(run, state, hooks) !== 0) throw new Error('a cycle by hand got no task or failed');
    }
    return (performance.now() - t0) / rounds;
  )JS";
  return page.run(script, 300s).get<double>();
}

// Frames the window has drawn: each time the web view was drawn on the screen.
long g_frames = 0;

gboolean count_frame(GtkWidget*, cairo_t*, gpointer) {
  ++g_frames;
  return FALSE;
}

void print_memory(const std::string& when, const Memory& m) {
  std::printf("  %-30s %8.1f MiB  (this process %.1f", when.c_str(), m.total_mib(),
              static_cast<double>(m.self_kib) / 1024.0);
  for (const auto& [name, kib] : m.child_kib) std::printf(", %s %.1f", name.c_str(), static_cast<double>(kib) / 1024.0);
  std::printf("; anonymous:");
  for (const auto& [name, kib] : m.child_anonymous_kib)
    std::printf(" %s %.1f", name.c_str(), static_cast<double>(kib) / 1024.0);
  std::printf(")\n");
  std::fflush(stdout);
}

void start_worker(quiltane::test::PageHarness& page) {
  page.run("$('e-toggle').click();");
  if (!page.wait_until("testSurface.loopLive", 10s)) die("the worker did not start");
}

void stop_worker(quiltane::test::PageHarness& page) {
  page.run("$('e-toggle').click();");
  if (!page.wait_until("!testSurface.loopLive", 10s)) die("the loop did not end after Stop");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check(&argc, &argv)) die("needs a display: run it through tests/isolated");
  long tasks = 10000;
  bool collect_along = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--collect")
      collect_along = true;
    else
      tasks = std::strtol(arg.c_str(), nullptr, 10);
  }
  if (tasks <= 0) die("usage: worker_bench [TASKS] [--collect]");

  quiltane::tools::StubModelOptions model_options;
  model_options.port = kModelPort;
  quiltane::tools::StubModelServer model(model_options);
  if (auto ok = model.start(); !ok) die(ok.error());
  quiltane::tools::CoordinatorOptions coordinator_options;
  coordinator_options.port = kCoordinatorPort;
  coordinator_options.tasks = ojson::parse(R"([{"taskId":1,"ask":"ping"}])");
  coordinator_options.loop = true;
  quiltane::tools::SubstituteCoordinator coordinator(coordinator_options);
  if (auto ok = coordinator.start(); !ok) die(ok.error());

  const long baseline_tasks = std::min(tasks, 2000L);
  bare_round_trips_us(100);  // warm-up
  const double bare_before_us = bare_round_trips_us(baseline_tasks);

  quiltane::test::HarnessOptions harness_options;
  harness_options.web_extensions_dir = QUILTANE_BENCH_WEB_EXTENSIONS_DIR;
  quiltane::test::PageHarness page(harness_options);
  if (!page.wait_until("$('e-model').value === 'llama3.2:latest'", 10s)) die("the first model detection failed");
  g_signal_connect_after(page.view(), "draw", G_CALLBACK(count_frame), nullptr);
  const Memory loaded = measure_memory();
  const nlohmann::json costs = page_request_costs(page);

  page.run("$('e-id').value = 'bench-worker';");
  start_worker(page);
  wait_for_tasks(page, kWarmUpTasks);
  // The cycle by hand with the worker's token, nothing drawn: once here and
  // once after the run.
  stop_worker(page);
  const double cycle_before_ms = page_cycle_ms(page, false);
  const Memory warm = measure_memory();
  if (const char* js = std::getenv("EXPLORE_JS")) page.run(js);
  start_worker(page);
  const long start_count = tasks_done(page);
  // Memory along the way, ten times over the run, by process.
  const auto run_start = Clock::now();
  const long frames_before = g_frames;
  const long step = std::max(1L, tasks / 10);
  double web_low = warm.web_mib(), web_high = warm.web_mib();
  for (long target = step; target <= tasks; target += step) {
    wait_for_tasks(page, start_count + target);
    const Memory along = measure_memory();
    web_low = std::min(web_low, along.web_mib());
    web_high = std::max(web_high, along.web_mib());
    print_memory("after " + std::to_string(target) + " tasks", along);
    if (collect_along) print_memory("  after a collection", measure_memory_collected(page));
  }
  wait_for_tasks(page, start_count + tasks);
  const double seconds = std::chrono::duration<double>(Clock::now() - run_start).count();
  const long frames = g_frames - frames_before;
  const long done = tasks_done(page) - start_count;
  stop_worker(page);
  const Memory after = measure_memory();
  const Memory collected = measure_memory_collected(page);
  const Memory trimmed = measure_memory_trimmed(page);
  const long log_lines = page.run("return document.querySelectorAll('#log .l').length;").get<long>();
  // With the worker stopped (its token kept): the cycle by hand, bare and with what it draws.
  const double cycle_after_ms = page_cycle_ms(page, false);
  const double cycle_ui_ms = page_cycle_ms(page, true);
  const double cycle_bare_ms = (cycle_before_ms + cycle_after_ms) / 2;

  const double bare_after_us = bare_round_trips_us(baseline_tasks);
  const double bare_us = (bare_before_us + bare_after_us) / 2;
  const double worker_us = seconds * 1e6 / static_cast<double>(done);
  const ojson stats = coordinator.stats();

  std::printf("worker throughput (%ld tasks, instant model and coordinator)\n", done);
  std::printf(
      "  worker loop in the page  %8.2f ms/task  (%.0f tasks/s; the window drew %.1f frames a second, %.2f a task)\n",
      worker_us / 1000, 1e6 / worker_us, static_cast<double>(frames) / seconds,
      static_cast<double>(frames) / static_cast<double>(done));
  std::printf("  cycle by hand, nothing drawn %6.2f ms/task  (before %.2f, after %.2f)\n", cycle_bare_ms,
              cycle_before_ms, cycle_after_ms);
  std::printf("  ratio worker / cycle by hand %6.2f x\n", worker_us / 1000 / cycle_bare_ms);
  std::printf("  bare round trips         %8.1f us/task  (%.0f tasks/s; before %.1f, after %.1f us)\n", bare_us,
              1e6 / bare_us, bare_before_us, bare_after_us);
  std::printf("  ratio worker / bare      %8.2f x  (worker reaches %.1f%% of the bare rate)\n", worker_us / bare_us,
              100.0 * bare_us / worker_us);
  std::printf("  per request in the page   fetch GET %.2f ms, fetch POST %.2f ms, local_http POST %.2f ms\n",
              costs.value("fetch_get", 0.0), costs.value("fetch_post", 0.0), costs.value("local_http", 0.0));
  std::printf("  one Activity log line     %.2f ms of script (its drawing comes later)\n",
              costs.value("log_line", 0.0));
  std::printf("  the cycle by hand with its log lines, card and earnings poll: %.2f ms/task\n", cycle_ui_ms);
  std::printf("memory, PSS of this process and its descendants\n");
  print_memory("after load", loaded);
  print_memory("after warm-up", warm);
  print_memory("after the tasks", after);
  print_memory("after the tasks, collected", collected);
  print_memory("  and the C heap trimmed", trimmed);
  std::printf("  web process along the run  %.1f to %.1f MiB; highest %+.1f MiB over the warm-up (%.1f MiB)\n", web_low,
              web_high, web_high - warm.web_mib(), warm.web_mib());
  std::printf("  growth over %ld tasks   %+8.1f MiB  (%.1f bytes/task); log lines %ld\n", done,
              after.total_mib() - warm.total_mib(),
              (after.total_mib() - warm.total_mib()) * 1024 * 1024 / static_cast<double>(done), log_lines);
  std::printf("coordinator: %lld handed out, max in flight %d, duplicates %lld\n", stats["handed_out"].get<long long>(),
              stats["max_in_flight"].get<int>(), stats["duplicates"].get<long long>());
  return 0;
}
