#pragma once
// Taking a server off the network for a while, as a process that restarts
// does: its listening socket closes, so new connections are refused, and
// later it listens again on the same port. What the server keeps in memory
// (tokens, records, rules) lives on.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/server_thread.h"

namespace quiltane::tools {

class Outage {
 public:
  // `before_away` runs just before the socket closes (to release held requests).
  Outage(ServerThread& thread, std::string host, std::function<void()> before_away = {})
      : thread_(thread), host_(std::move(host)), before_away_(std::move(before_away)) {}
  Outage(const Outage&) = delete;
  Outage& operator=(const Outage&) = delete;
  ~Outage() { cancel(); }

  // Stops listening. Not from a handler of the same server: stopping waits
  // for the handlers.
  void go_away() {
    if (before_away_) before_away_();
    port_ = thread_.port();
    thread_.stop();
  }

  // Listens again on the port it had.
  std::expected<int, std::string> come_back() { return thread_.start(host_, port_); }

  // Goes away now and comes back after `duration`, on a thread of its own,
  // so that a control route's handler can ask for it.
  void schedule(std::chrono::milliseconds duration) {
    cancel();
    std::lock_guard lock(mutex_);
    cancelled_ = false;
    worker_ = std::thread([this, duration] {
      go_away();
      std::unique_lock wait(mutex_);
      cv_.wait_for(wait, duration, [this] { return cancelled_; });
      if (!cancelled_) (void)come_back();
    });
  }

  // Ends a scheduled outage early without coming back (the server is stopping).
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  ServerThread& thread_;
  std::string host_;
  std::function<void()> before_away_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread worker_;
};

}  // namespace quiltane::tools
