#pragma once
// Command-line reading and the run-until-signal skeleton shared by the two
// servers' main functions.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quiltane::tools {

// Reads "--name VALUE", "--name=VALUE" and bare "--flag" arguments in order.
class ArgReader {
 public:
  ArgReader(int argc, char** argv) : args_(argv + 1, argv + argc) {}

  bool done() const { return pos_ >= args_.size(); }

  // The next option's name (with its dashes) and, for "--name=value", the
  // value written inline.
  std::string next_name() {
    std::string arg = args_[pos_++];
    inline_value_.reset();
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inline_value_ = arg.substr(eq + 1);
      arg.resize(eq);
    }
    return arg;
  }

  // The value of the option just read; fails when none follows.
  std::expected<std::string, std::string> value(std::string_view name) {
    if (inline_value_) return *std::exchange(inline_value_, std::nullopt);
    if (pos_ >= args_.size()) return std::unexpected(std::string(name) + " needs a value");
    return args_[pos_++];
  }

  std::expected<long long, std::string> number(std::string_view name) {
    auto text = value(name);
    if (!text) return std::unexpected(text.error());
    char* end = nullptr;
    const long long n = std::strtoll(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0') {
      return std::unexpected(std::string(name) + " expects a whole number, got " + *text);
    }
    return n;
  }

  std::expected<double, std::string> real(std::string_view name) {
    auto text = value(name);
    if (!text) return std::unexpected(text.error());
    char* end = nullptr;
    const double x = std::strtod(text->c_str(), &end);
    if (text->empty() || *end != '\0') {
      return std::unexpected(std::string(name) + " expects a number, got " + *text);
    }
    return x;
  }

 private:
  std::vector<std::string> args_;
  std::size_t pos_ = 0;
  std::optional<std::string> inline_value_;
};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that only `wait_for_stop_signal` receives them.
// Call it first thing in main.
inline sigset_t block_stop_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The exit status of a server whose stop did not finish within the grace
// period: distinct from a clean stop (0), a failed start (1) and a bad
// command line (2).
inline constexpr int kStopHungStatus = 3;

// Announces the port the way tests and scripts wait for it, then sleeps
// until SIGINT or SIGTERM arrives and calls `stop`. Should stopping hang on a
// client that keeps its connection open, the process leaves after a grace
// period anyway, with kStopHungStatus; every log line is flushed when written.
inline int serve_until_signal(const sigset_t& signals, int port, const std::function<void()>& stop) {
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::fprintf(stderr, "stopping took longer than 3 s; leaving anyway\n");
    std::_Exit(kStopHungStatus);
  }).detach();
  stop();
  return 0;
}

}  // namespace quiltane::tools
