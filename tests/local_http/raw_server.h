#pragma once
// Loopback servers for the local_http tests, on raw sockets so that a test
// sees the exact request bytes and controls every answer byte.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quiltane::test {

// One request as it arrived.
struct ReceivedRequest {
  std::string raw;                                           // head and body, byte for byte
  std::string request_line;                                  // "GET /path HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The value of the first header called `name` (any case), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// What the server does with the next request.
struct Reply {
  enum class Then { keep_open, close, stall };

  std::string bytes;                   // sent as they are
  Then then = Then::keep_open;         // afterwards: read the next request, close, or go silent
  bool before_body = false;            // act on the request head alone, leaving the body unread
  std::chrono::milliseconds delay{0};  // wait this long before sending
};

// A scripted HTTP server on a loopback address. Connections are served by one
// thread; each complete request takes the next Reply of the script. With no
// Reply left, the connection is closed.
class RawServer {
 public:
  explicit RawServer(std::string address = "127.0.0.1", std::uint16_t port = 0);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://<address>:<port>" followed by `path`; IPv6 addresses in brackets.
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  void script(std::vector<Reply> replies);
  [[nodiscard]] std::vector<ReceivedRequest> requests() const;
  [[nodiscard]] std::size_t connections() const;

 private:
  struct Connection {
    int fd = -1;
    std::string buffer;
    bool silent = false;
  };

  void serve();
  void accept_connection();
  // False when the connection is to be closed.
  bool read_from(Connection& connection);
  bool answer_requests(Connection& connection);
  std::optional<Reply> next_reply();

  std::string address_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::vector<Connection> open_;

  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<ReceivedRequest> requests_;
  std::size_t connections_ = 0;

  std::thread thread_;
};

// A listening socket that never accepts: an endpoint that must not be
// contacted. A connection that reaches it waits in the accept queue, so
// contacted() sees it without any race against a serving thread.
class SilentListener {
 public:
  explicit SilentListener(const std::string& address = "127.0.0.1", int backlog = 16);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  [[nodiscard]] bool contacted() const;

 private:
  std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on `address` where nothing listens (bound once, then released).
[[nodiscard]] std::uint16_t unused_port(const std::string& address = "127.0.0.1");

// "HTTP/1.1 <status> <reason>", Content-Length, `extra_headers` (each ending
// in CRLF), the blank line and the body.
[[nodiscard]] std::string http_answer(int status, std::string_view body, std::string_view extra_headers = {});

}  // namespace quiltane::test
