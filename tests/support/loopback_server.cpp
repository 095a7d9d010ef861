#include "loopback_server.h"

#include <stdexcept>

namespace quiltane::test {

LoopbackServer::LoopbackServer(int port, const std::string& host) : host_(host) {
  server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, query, req.body, req.headers});
  });
  server_.set_keep_alive_timeout(1);
  server_.set_tcp_nodelay(true);  // no 40 ms Nagle and delayed-ACK stalls on small answers
  port_ = port == 0 ? server_.bind_to_any_port(host_) : (server_.bind_to_port(host_, port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("cannot bind " + host_ + ":" + std::to_string(port));
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

LoopbackServer::~LoopbackServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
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
