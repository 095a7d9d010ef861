#pragma once
// A small loopback HTTP server for tests (cpp-httplib): binds 127.0.0.1 on a
// port of its own choosing (or a given one), runs in a thread, records every
// request and answers through handlers the test installs.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quiltane::test {

struct RecordedRequest {
  std::string method, path, query, body;
  httplib::Headers headers;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(int port = 0, const std::string& host = "127.0.0.1");
  ~LoopbackServer();

  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  httplib::Server& http() { return server_; }  // install handlers before the first request

  std::vector<RecordedRequest> requests() const;
  std::size_t count(const std::string& path) const;

 private:
  httplib::Server server_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quiltane::test
