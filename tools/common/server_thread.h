#pragma once
// Runs an httplib::Server on a background thread, bound to a loopback
// address only. Both test servers use it, in-process from tests and from
// their thin main functions, and so does the tests' LoopbackServer.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace quiltane::tools {

// An IPv4 address given to a loopback interface (tests/isolated --address
// puts a private one on its namespace's own).
inline bool on_loopback_interface(in_addr v4) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = all; i != nullptr && !found; i = i->ifa_next) {
    found = i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_LOOPBACK) != 0 &&
            reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
  }
  freeifaddrs(all);
  return found;
}

// True for the names and literals of the loopback interface, and for an
// address given to it. The servers refuse to listen anywhere else.
inline bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr v4{};
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127 || on_loopback_interface(v4);
}

class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server) : server_(server) {}
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() { stop(); }

  // Binds host:port (port 0 picks a free one) and starts serving. The socket
  // is listening when this returns, so clients may connect at once. After
  // stop() it may be called again, to serve once more.
  std::expected<int, std::string> start(const std::string& host, int port) {
    if (!is_loopback_host(host)) {
      return std::unexpected("refusing to listen on non-loopback host " + host);
    }
    std::string bind_host = host;
    if (bind_host == "[::1]") bind_host = "::1";
    if (port == 0) {
      port_ = server_.bind_to_any_port(bind_host);
      if (port_ <= 0) return std::unexpected("cannot bind " + host + " on any port");
    } else {
      if (!server_.bind_to_port(bind_host, port)) {
        return std::unexpected("cannot bind " + host + ":" + std::to_string(port));
      }
      port_ = port;
    }
    listen_ended_ = false;
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      listen_ended_ = true;
    });
    // Until the server runs, stopping it would not reach it.
    while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
    return port_;
  }

  int port() const { return port_; }

  // Stops accepting and waits for the serving thread; connections that are
  // being answered finish first.
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

 private:
  httplib::Server& server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  int port_ = 0;
};

namespace detail {
inline int socket_port(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}
}  // namespace detail

// Closes the connection that carried `req` without answering it, the way a
// crashed or overloaded server does. httplib hands handlers no socket, so
// the socket is found among the process's descriptors by its port pair;
// after the shutdown httplib's attempt to write the answer fails and it
// closes the descriptor itself. Returns false when no socket matched.
inline bool drop_connection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool dropped = false;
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
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      dropped = true;
      break;
    }
  }
  closedir(dir);
  return dropped;
}

}  // namespace quiltane::tools
