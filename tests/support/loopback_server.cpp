/*
 * Serves HTTP on a background thread and records requests under a mutex, so that the test thread
 * can ask what arrived while the server runs.
 */
#include "loopback_server.h"

#include <stdexcept>

namespace quiltane::test {

LoopbackServer::LoopbackServer(int port, const std::string& host) : host_(host) {
  server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::string query;
    // Rebuilt from the parsed parameters: a=1 and b=2 give a=1&b=2, with values as decoded, not as
    // sent.
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, query, req.body, req.headers});
  });
  server_.set_keep_alive_timeout(1);
  server_.set_tcp_nodelay(true);  // no 40 ms Nagle and delayed-ACK stalls on small answers
  const auto started = thread_.start(host_, port);
  if (!started) throw std::runtime_error(started.error());
}

LoopbackServer::~LoopbackServer() { thread_.stop(); }

std::string LoopbackServer::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port()) + path;
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  // The caller gets a copy, which stays unchanged while further requests are recorded.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackServer::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

}  // namespace quiltane::test
