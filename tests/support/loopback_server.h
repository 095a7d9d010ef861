#pragma once
// A small loopback HTTP server for tests (cpp-httplib): binds 127.0.0.1 on a
// port of its own choosing (or a given one), serves on the tools' server
// thread, records every request and answers through handlers the test installs.
#include <httplib.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/server_thread.h"

namespace quiltane::test {

struct RecordedRequest {
  std::string method, path, query, body;
  httplib::Headers headers;
};

class LoopbackServer {
 public:
  // Throws std::runtime_error when it cannot listen there.
  explicit LoopbackServer(int port = 0, const std::string& host = "127.0.0.1");
  ~LoopbackServer();

  int port() const { return thread_.port(); }
  std::string url(const std::string& path = "") const;
  httplib::Server& http() { return server_; }  // install handlers before the first request

  std::vector<RecordedRequest> requests() const;
  std::size_t count(const std::string& path) const;

 private:
  httplib::Server server_;
  std::string host_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  tools::ServerThread thread_{server_};
};

}  // namespace quiltane::test
