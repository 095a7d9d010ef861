// Start of the process to the page's first script, and memory right after
// start, for the program and for the minimal WebKitGTK program, in one run.
// The page's first script sends its health poll at once, so the moment a
// loopback server on the coordinator's port sees "/v1/health" marks it.
//
//   startup_bench PROGRAM MINIMAL [ROUNDS]     (inside tests/isolated)
//
// QUILTANE_HARDWARE_ACCELERATION (never, always, on-demand) in the
// environment sets the program's drawing policy; the minimal program keeps
// WebKitGTK's default.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "test_addresses.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<Clock::time_point::rep> g_first_health{0};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

pid_t launch(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Proportional set size of a process and all its descendants, in MiB.
double pss_mib(pid_t pid) {
  double kib = 0;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == "Pss:") {
      double v;
      rollup >> v;
      kib += v;
      break;
    }
  }
  double total = kib / 1024.0;
  for (pid_t child : children_of(pid)) total += pss_mib(child);
  return total;
}

struct Sample {
  double start_ms;
  double pss;
};

Sample measure(const std::string& program, const std::vector<std::string>& args) {
  g_first_health = 0;
  const auto t0 = Clock::now();
  const pid_t pid = launch(program, args);
  if (pid < 0) die("could not start " + program);
  while (g_first_health == 0 && Clock::now() - t0 < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (g_first_health == 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    die(program + " sent no health request within 30 s of its start");
  }
  const double ms =
      std::chrono::duration<double, std::milli>(Clock::duration(g_first_health.load()) - t0.time_since_epoch()).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the first layout and detection settle
  const double pss = pss_mib(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return {ms, pss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_bench PROGRAM MINIMAL [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  quiltane::test::LoopbackServer coordinator(quiltane::test::kCoordinatorPort);
  coordinator.http().Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    Clock::time_point::rep expected = 0;
    g_first_health.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content(R"({"workers":1})", "application/json");
  });

  std::vector<double> prog_ms, prog_pss, min_ms, min_pss;
  measure(argv[1], {});  // warm-up: creates the data directory, fills caches
  measure(argv[2], {std::string(quiltane::test::kCoordinatorUrl) + "/"});
  for (int i = 0; i < rounds; ++i) {
    const Sample p = measure(argv[1], {});
    const Sample m = measure(argv[2], {std::string(quiltane::test::kCoordinatorUrl) + "/"});
    prog_ms.push_back(p.start_ms), prog_pss.push_back(p.pss);
    min_ms.push_back(m.start_ms), min_pss.push_back(m.pss);
  }
  const double pm = median(prog_ms), mm = median(min_ms), pp = median(prog_pss), mp = median(min_pss);
  const char* policy = std::getenv("QUILTANE_HARDWARE_ACCELERATION");
  std::printf("startup: hardware acceleration policy of the program: %s\n", policy != nullptr ? policy : "its default");
  std::printf(
      "startup: process start to the page's first script: program %.0f ms, minimal WebKitGTK %.0f ms, ratio %.2f\n", pm,
      mm, pm / mm);
  std::printf(
      "startup: PSS of all processes right after start: program %.0f MiB, minimal WebKitGTK %.0f MiB, ratio %.2f\n", pp,
      mp, pp / mp);
  return 0;
}
