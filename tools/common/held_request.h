#pragma once
// Holding a request without answering it, the way a server that accepted a
// connection and then hung does: the handler waits until the client closes
// the connection (it gave up) or the server releases it (it stops or goes
// away).
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>

#include "common/server_thread.h"

namespace quiltane::tools {

// The descriptor of the connection that carried `req`, or -1. httplib hands
// handlers no socket, so it is found among the process's descriptors by its
// port pair.
inline int request_socket(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (detail::socket_port(local) == req.local_port && detail::socket_port(peer) == req.remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

// Counts releases: a held request ends when the count moves on from what it
// was when the request was taken.
class Releases {
 public:
  long long now() const { return count_.load(); }
  void release_all() { ++count_; }

 private:
  std::atomic<long long> count_{0};
};

// Holds `req` unanswered until its client closes the connection or `releases`
// moves on from `taken`. Then the connection is closed without an answer.
inline void hold_request(const httplib::Request& req, const Releases& releases, long long taken) {
  const int fd = request_socket(req);
  while (releases.now() == taken) {
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd watch{fd, POLLRDHUP, 0};
    if (poll(&watch, 1, 20) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
  }
  drop_connection(req);
}

}  // namespace quiltane::tools
