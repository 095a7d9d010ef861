// CPU the program takes from the machine, as a share of one core over fixed
// windows, in the three states a user leaves it in: window open and not
// earning; earning while the coordinator has no task (a next-task request
// every 1.5 s); earning with a model that answers after 2 s.
//
// The program is this process (the real shell and page, hosted by the page
// harness) and its WebKit processes. The substitute coordinator and the stub
// model server run as separate processes and are not counted.
//
// Baselines, measured in the same run and the same web view: each earning
// state against the same requests made by hand in the page, at the same
// pace, with nothing drawn (no log line, no card, no dot); "not earning"
// against the same with the window hidden. Each state is also measured with
// the window hidden, where the page should do no drawing work at all and so
// cost what its requests cost. Each reading is taken ROUNDS times,
// interleaved; the median is printed.
//
// The window's frames are counted too (each time the web view is drawn on the
// screen), and what one frame costs: WebKitGTK redraws the whole view in
// software for each, so the page's share of CPU is mostly its frames.
//
// usage: tests/isolated build-bench/bench/cpu/cpu_bench [SECONDS] [ROUNDS]   (default 20 s, 3 rounds)
// QUILTANE_HARDWARE_ACCELERATION (never, always, on-demand) in the environment
// sets the web view's drawing policy; the policy in effect is printed.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process_tree.h"
#include "common/quiet_cycle.h"
#include "page_harness.h"
#include "test_addresses.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quiltane::bench::CpuWindow;
using quiltane::test::PageHarness;

using quiltane::test::kCoordinatorPort;  // the test build's coordinator address
constexpr int kModelPort = 11434;
constexpr int kModelDelayMs = 2000;

// The servers this benchmark started; ended at every exit.
std::vector<pid_t> g_servers;

void stop_servers() {
  for (pid_t pid : g_servers) kill(pid, SIGTERM);
  for (pid_t pid : g_servers) waitpid(pid, nullptr, 0);
  g_servers.clear();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cpu_bench: %s\n", what.c_str());
  std::exit(1);
}

pid_t launch(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No output of theirs may hold a pipe that this benchmark's output goes to.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) die("cannot start " + args[0]);
  g_servers.push_back(pid);
  return pid;
}

void wait_for_server(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 500; ++i) {
    if (auto res = client.Get(path); res && res->status == 200) return;
    std::this_thread::sleep_for(20ms);
  }
  die("the server on port " + std::to_string(port) + " did not come up");
}

void set_tasks(const std::string& tasks) {
  httplib::Client client("127.0.0.1", kCoordinatorPort);
  auto res = client.Post("/_coord/tasks", tasks, "application/json");
  if (!res || res->status != 200) die("the coordinator refused the task list");
}

// One reading: CPU over the window, the tasks answered in it, and the frames
// the window drew (each time the web view was drawn on the screen).
struct Reading {
  CpuWindow::Reading cpu;
  long tasks = 0;
  long frames = 0;
};

long g_frames = 0;

gboolean count_frame(GtkWidget*, cairo_t*, gpointer) {
  ++g_frames;
  return FALSE;
}

class Bench {
 public:
  Bench(PageHarness& page, std::set<pid_t> servers, std::chrono::seconds window)
      : page_(page), servers_(std::move(servers)), window_(window) {}

  // Measures `window_` of whatever the page is doing now; `count` gives the
  // tasks answered so far.
  Reading measure(const std::string& count) {
    const long before = page_.run("return " + count + ";").get<long>();
    CpuWindow cpu(getpid(), servers_);
    const long frames = g_frames;
    cpu.begin();
    page_.pump(window_);
    Reading out;
    out.cpu = cpu.end();
    out.frames = g_frames - frames;
    out.tasks = page_.run("return " + count + ";").get<long>() - before;
    return out;
  }

  Reading measure_hidden(const std::string& count) {
    gtk_widget_hide(page_.window());
    if (!page_.wait_until("document.visibilityState === 'hidden'", 10s)) die("the page did not learn it is hidden");
    page_.pump(1s);  // whatever was under way when it was hidden
    Reading out = measure(count);
    gtk_widget_show(page_.window());
    if (!page_.wait_until("document.visibilityState === 'visible'", 10s)) die("the page did not learn it is shown");
    return out;
  }

  void start_worker() {
    page_.run("$('e-toggle').click();");
    if (!page_.wait_until("testSurface.running && testSurface.token !== null", 20s)) die("the worker did not register");
  }

  void stop_worker() {
    page_.run("$('e-toggle').click();");
    if (!page_.wait_until("!testSurface.loopLive", 20s)) die("the loop did not end after Stop");
  }

  // The page's worker cycle run by hand with its token (the worker stopped):
  // the same requests at the same pace, with hooks that draw nothing.
  void start_by_hand() {
    page_.run(quiltane::bench::kQuietHooksJs);
    page_.run(R"JS(
      window.__byHand = { on: true, tasks: 0, live: true };
      (async () => {
        const run = testSurface.newRun();
        const state = testSurface.newCycleState();
        const hooks = { ...quietHooks, posted: (ok, answer) => { __byHand.tasks += 1; quietHooks.posted(ok, answer); } };
        try {
          while (__byHand.on) {
            const wait = await testSurface.cycle(run, state, hooks);
            if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
          }
        } finally {
          __byHand.live = false;
        }
      })();
    )JS");
  }

  // CPU (ms) one drawn frame costs: a card's text changed `count` times,
  // 150 ms apart, less what the same time costs with nothing changed.
  double frame_cost_ms(int count, double idle_percent) {
    CpuWindow cpu(getpid(), servers_);
    const long frames = g_frames;
    const auto start = std::chrono::steady_clock::now();
    cpu.begin();
    page_.run("for (let i = 1; i <= " + std::to_string(count) +
                  "; i++) { $('s-workers').textContent = String(i); await new Promise((resolve) => setTimeout(resolve, "
                  "150)); }",
              120s);
    const double percent = cpu.end().percent;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long drawn = g_frames - frames;
    page_.run("$('s-workers').textContent = '1';");
    return drawn > 0 ? (percent - idle_percent) / 100 * wall * 1000 / static_cast<double>(drawn) : 0;
  }

  void stop_by_hand() {
    page_.run("__byHand.on = false;");
    if (!page_.wait_until("!__byHand.live", 20s)) die("the cycle by hand did not end");
  }

 private:
  PageHarness& page_;
  std::set<pid_t> servers_;
  std::chrono::seconds window_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Series {
  std::vector<Reading> readings;
  double percent() const {
    std::vector<double> v;
    for (const auto& r : readings) v.push_back(r.cpu.percent);
    return median(v);
  }
  double tasks() const {
    std::vector<double> v;
    for (const auto& r : readings) v.push_back(static_cast<double>(r.tasks));
    return median(v);
  }
  double frames() const {
    std::vector<double> v;
    for (const auto& r : readings) v.push_back(static_cast<double>(r.frames));
    return median(v);
  }
  // By process, from the reading whose total is the median's (or nearest).
  std::string by_process() const {
    if (readings.empty()) return "";
    const double m = percent();
    const Reading* best = &readings.front();
    for (const auto& r : readings) {
      if (std::abs(r.cpu.percent - m) < std::abs(best->cpu.percent - m)) best = &r;
    }
    std::string out;
    char part[96];
    for (const auto& [name, share] : best->cpu.by_name) {
      std::snprintf(part, sizeof part, "%s%s %.2f", out.empty() ? "" : ", ", name.c_str(), share);
      out += part;
    }
    return out;
  }
  std::string all() const {
    std::string out;
    char part[32];
    for (const auto& r : readings) {
      std::snprintf(part, sizeof part, "%s%.2f", out.empty() ? "" : " ", r.cpu.percent);
      out += part;
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check(&argc, &argv)) die("needs a display: run it through tests/isolated");
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20;
  const long rounds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
  if (seconds <= 0 || rounds <= 0) die("usage: cpu_bench [SECONDS] [ROUNDS]");

  const auto dir = quiltane::test::make_temp_dir("quiltane-cpu-bench");
  const std::string rules = (dir / "rules.json").string();
  std::ofstream(rules)
      << nlohmann::json{{"rules", {{{"match", {{"path", "/v1/chat/completions"}}}, {"delay_ms", kModelDelayMs}}}}}
             .dump();
  const std::string tasks_file = (dir / "tasks.json").string();
  std::ofstream(tasks_file) << "[]";

  std::atexit(stop_servers);
  const pid_t coordinator =
      launch({QUILTANE_COORDINATOR_BIN, "--port", std::to_string(kCoordinatorPort), "--tasks", tasks_file, "--loop"});
  const pid_t model = launch({QUILTANE_STUB_MODEL_BIN, "--port", std::to_string(kModelPort), "--rules", rules});
  wait_for_server(kCoordinatorPort, "/v1/health");
  wait_for_server(kModelPort, "/api/tags");
  const std::string one_task = R"([{"taskId":1,"ask":"ping"}])";

  std::map<std::string, Series> series;
  double frame_ms = 0;
  const char* policy_names[] = {"on-demand", "always", "never"};
  std::string policy;
  {
    PageHarness page;
    if (!page.wait_until("$('e-model').value === 'llama3.2:latest'", 20s)) die("the first model detection failed");
    g_signal_connect_after(page.view(), "draw", G_CALLBACK(count_frame), nullptr);
    // The policy in effect (QUILTANE_HARDWARE_ACCELERATION chooses another).
    policy = policy_names[webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(page.view()))];
    page.run("$('e-id').value = 'bench-cpu';");
    page.pump(3s);  // start-up work settles
    Bench bench(page, {coordinator, model}, std::chrono::seconds(seconds));
    const std::string worker_count = "testSurface.tasksDone";
    const std::string hand_count = "(window.__byHand ? __byHand.tasks : 0)";

    for (long round = 0; round < rounds; ++round) {
      series["idle"].readings.push_back(bench.measure(worker_count));
      series["idle hidden"].readings.push_back(bench.measure_hidden(worker_count));

      set_tasks("[]");
      bench.start_worker();
      page.pump(2s);
      series["no task"].readings.push_back(bench.measure(worker_count));
      series["no task hidden"].readings.push_back(bench.measure_hidden(worker_count));

      set_tasks(one_task);
      const long done = page.run("return testSurface.tasksDone;").get<long>();
      if (!page.wait_until("testSurface.tasksDone > " + std::to_string(done), 20s)) die("the worker answered no task");
      series["model"].readings.push_back(bench.measure(worker_count));
      series["model hidden"].readings.push_back(bench.measure_hidden(worker_count));
      bench.stop_worker();

      set_tasks("[]");
      bench.start_by_hand();
      page.pump(2s);
      series["no task by hand"].readings.push_back(bench.measure(hand_count));
      set_tasks(one_task);
      if (!page.wait_until("__byHand.tasks > 0", 20s)) die("the cycle by hand answered no task");
      series["model by hand"].readings.push_back(bench.measure(hand_count));
      bench.stop_by_hand();
    }
    frame_ms = bench.frame_cost_ms(40, series["idle"].percent());
    for (const auto& error : page.page_errors()) std::fprintf(stderr, "cpu_bench: page error: %s\n", error.c_str());
  }
  stop_servers();
  std::filesystem::remove_all(dir);

  std::printf(
      "cpu, %% of one core over %ld s windows, median of %ld readings: this process (the shell and the\n"
      "  page) and its WebKit processes; the coordinator and the model server run apart and are not counted.\n"
      "  Baselines from the same run: the same requests made by hand in the page at the same pace with\n"
      "  nothing drawn, and the same state with the window hidden. Hardware acceleration policy: %s.\n",
      seconds, rounds, policy.c_str());
  const double window = static_cast<double>(seconds);
  const auto line = [&](const char* label, const std::string& key, const std::string& base, const std::string& hidden) {
    const Series& s = series[key];
    const Series& b = series[base];
    const Series& h = series[hidden];
    std::printf("cpu  %-31s %5.2f %%", label, s.percent());
    if (!base.empty()) {
      std::printf("  by hand, nothing drawn %5.2f %% (ratio %4.2f)", b.percent(),
                  b.percent() > 0 ? s.percent() / b.percent() : 0.0);
    }
    std::printf("  window hidden %5.2f %%\n", h.percent());
    std::printf("       %.1f frames drawn a second", s.frames() / window);
    if (s.tasks() > 0)
      std::printf(", %.1f a task; %.0f tasks a window (by hand %.0f)", s.frames() / s.tasks(), s.tasks(), b.tasks());
    std::printf("; readings %s", s.all().c_str());
    if (!base.empty()) std::printf(", by hand %s", b.all().c_str());
    std::printf("; by process: %s\n", s.by_process().c_str());
  };
  line("not earning", "idle", "", "idle hidden");
  line("earning, no task", "no task", "no task by hand", "no task hidden");
  line("earning, model answers in 2 s", "model", "model by hand", "model hidden");
  std::printf("cpu  one frame drawn (a card's text changed): %.1f ms of CPU\n", frame_ms);
  std::fflush(stdout);
  return 0;
}
