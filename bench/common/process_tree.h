#pragma once
// A process and its descendants as /proc shows them: who they are, the CPU
// time they have used and their memory (proportional and private set size).
// Header-only; shared by the benchmarks that measure the program's processes.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace quiltane::bench {

// The fields of /proc/PID/stat after the command name: state is field 3,
// ppid 4, utime 14, stime 15 (counted from 1, as proc(5) does).
struct ProcStat {
  pid_t ppid = 0;
  long long utime = 0, stime = 0;  // clock ticks
};

inline bool read_stat(pid_t pid, ProcStat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return false;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 4) out.ppid = static_cast<pid_t>(std::stol(field));
    if (n == 14) out.utime = std::stoll(field);
    if (n == 15) out.stime = std::stoll(field);
  }
  return true;
}

// Parent of each live process.
inline std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    ProcStat stat;
    if (read_stat(pid, stat)) out[pid] = stat.ppid;
  }
  return out;
}

// `root` and every live descendant, leaving out the processes in `skip` and
// everything below them.
inline std::set<pid_t> process_tree(pid_t root, const std::set<pid_t>& skip = {}) {
  const auto parent_of = parents();
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent_of) {
      if (skip.contains(pid)) continue;
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

inline std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// CPU time (user and system) each process has used so far, in seconds.
inline std::map<pid_t, double> cpu_seconds(const std::set<pid_t>& tree) {
  static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<pid_t, double> out;
  for (pid_t pid : tree) {
    ProcStat stat;
    if (read_stat(pid, stat)) out[pid] = static_cast<double>(stat.utime + stat.stime) / ticks_per_second;
  }
  return out;
}

// A field of /proc/PID/smaps_rollup ("Pss:", "Private_Dirty:", ...) in KiB.
inline long rollup_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

inline long pss_kib(pid_t pid) { return rollup_kib(pid, "Pss:"); }

// Anonymous memory: what the process has allocated for itself (heaps, the
// JavaScript heap, buffers), as WebKit counts its own footprint. Unlike PSS
// it does not move when other processes on the machine map or unmap the same
// libraries.
inline long anonymous_kib(pid_t pid) { return rollup_kib(pid, "Anonymous:"); }

// CPU used by a process and its descendants over a window, as a share of one
// core: a reading at begin() and one at end(). Processes that appear in
// between count from zero; those that end in between are lost (the
// program's processes all live through a window). `skip` leaves processes
// and their subtrees out (servers the benchmark started itself).
class CpuWindow {
 public:
  CpuWindow(pid_t root, std::set<pid_t> skip) : root_(root), skip_(std::move(skip)) {}
  void begin() {
    start_ = cpu_seconds(process_tree(root_, skip_));
    started_ = std::chrono::steady_clock::now();
  }
  // Percent of one core since begin(), in all and by process name ("this
  // process" for the root).
  struct Reading {
    double percent = 0;
    std::map<std::string, double> by_name;
  };
  Reading end() const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    Reading out;
    if (wall <= 0) return out;
    for (const auto& [pid, seconds] : cpu_seconds(process_tree(root_, skip_))) {
      const auto before = start_.find(pid);
      const double share = 100.0 * (seconds - (before == start_.end() ? 0.0 : before->second)) / wall;
      out.percent += share;
      out.by_name[pid == root_ ? "this process" : process_name(pid)] += share;
    }
    return out;
  }

 private:
  pid_t root_;
  std::set<pid_t> skip_;
  std::map<pid_t, double> start_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quiltane::bench
