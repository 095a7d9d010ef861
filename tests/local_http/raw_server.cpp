/*
 * Runs scripted TCP endpoints for tests. One thread polls a wake pipe, the listening socket and
 * the open connections, gathers bytes per connection until a request is complete, records it and
 * plays the next scripted reply. The connection list belongs to that thread until the destructor
 * has joined it, while the script, the recorded requests and the connection count are shared with
 * the test under a mutex. A second kind of listener never accepts and only reports whether a
 * connection is waiting.
 */
#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quiltane::test {
namespace {

// Reads errno for the message, so it has to follow the failing call directly.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

bool is_ipv6(const std::string& address) { return address.find(':') != std::string::npos; }

// Binds a TCP socket on address:port and returns it with the bound port.
std::pair<int, std::uint16_t> bind_socket(const std::string& address, std::uint16_t port) {
  const int family = is_ipv6(address) ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);

  // Large enough for either family, and zeroed so that the fields not set below stay zero.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) fail("inet_pton " + address);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) fail("inet_pton " + address);
    length = sizeof *in4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    fail("bind " + address + ":" + std::to_string(port));
  }
  // getsockname reads this as the buffer's capacity. Asking it matters when port is 0: the kernel
  // has then picked a port, and only the socket knows which.
  length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  const std::uint16_t bound = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return {fd, bound};
}

std::string url_for(const std::string& address, std::uint16_t port, std::string_view path) {
  const std::string host = is_ipv6(address) ? "[" + address + "]" : address;
  return "http://" + host + ":" + std::to_string(port) + std::string(path);
}

// A single send may take only part of the bytes, so the loop drops what was sent and goes on with
// the rest.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the client went away; that is its business
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// head_length is the offset of the blank line's CRLFCRLF, which is therefore not part of the head.
ReceivedRequest parse_request(std::string raw, std::size_t head_length) {
  ReceivedRequest request;
  const std::string_view head = std::string_view(raw).substr(0, head_length);
  std::size_t line_start = 0;
  bool first = true;
  while (line_start < head.size()) {
    std::size_t line_end = head.find("\r\n", line_start);
    // The last header line has no CRLF inside the head, so it ends where the head does.
    if (line_end == std::string_view::npos) line_end = head.size();
    const std::string_view line = head.substr(line_start, line_end - line_start);
    if (first) {
      request.request_line = std::string(line);
      first = false;
    } else if (!line.empty()) {
      // A line without a colon is kept whole as the name, with an empty value.
      const auto colon = line.find(':');
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    line_start = line_end + 2;
  }
  // The 4 skips CRLFCRLF; the minimum keeps substr in range when raw is shorter than that.
  request.body = raw.substr(std::min(raw.size(), head_length + 4));
  // Moved last, because head and the line views point into raw.
  request.raw = std::move(raw);
  return request;
}

// Without the header the length is 0, so the request is complete at the end of its head.
std::size_t declared_length(const ReceivedRequest& head) {
  const auto value = head.header("Content-Length");
  return value ? std::stoull(*value) : 0;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first; otherwise a longer name that merely starts with the same letters
    // would match.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) return value;
  }
  return std::nullopt;
}

RawServer::RawServer(std::string address, std::uint16_t port) : address_(std::move(address)) {
  std::tie(listen_fd_, port_) = bind_socket(address_, port);
  if (::listen(listen_fd_, 64) != 0) fail("listen");
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) fail("pipe2");
  // Started last, since serve() uses the sockets and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

// The byte in the pipe ends the poll in serve(). The descriptors are closed only after the join,
// when the thread can no longer be using them.
RawServer::~RawServer() {
  const char stop = 'x';
  (void)!::write(wake_fds_[1], &stop, 1);
  thread_.join();
  for (const Connection& connection : open_) ::close(connection.fd);
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string RawServer::url(std::string_view path) const { return url_for(address_, port_, path); }

void RawServer::script(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces whatever was left of an earlier script.
  script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

std::vector<ReceivedRequest> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RawServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::optional<Reply> RawServer::next_reply() {
  std::lock_guard lock(mutex_);
  if (script_.empty()) return std::nullopt;
  Reply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

void RawServer::serve() {
  for (;;) {
    // Slot 0 is the wake pipe, slot 1 the listener, and connections start at slot 2.
    std::vector<pollfd> fds{{wake_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Connection& connection : open_) fds.push_back({connection.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) accept_connection();

    // Serve the connections that were polled; ones accepted just now wait for
    // the next round.
    std::vector<int> finished;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Looked up by descriptor because accept_connection() may have grown open_ and moved its
      // elements.
      auto it = std::ranges::find(open_, fds[i].fd, &Connection::fd);
      if (!read_from(*it)) finished.push_back(it->fd);
    }
    // Erased after the loop, so that every polled descriptor is still found in open_ above.
    for (const int fd : finished) {
      std::erase_if(open_, [fd](const Connection& c) { return c.fd == fd; });
      ::close(fd);
    }
  }
}

void RawServer::accept_connection() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  open_.push_back({fd, {}, false});
  std::lock_guard lock(mutex_);
  ++connections_;
}

bool RawServer::read_from(Connection& connection) {
  char chunk[65536];
  const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
  // Zero means the client closed its side, a negative value an error; both end the connection.
  if (got <= 0) return false;
  // After a stall, input is read and dropped, and the client gets no answer.
  if (connection.silent) return true;
  connection.buffer.append(chunk, static_cast<std::size_t>(got));
  return answer_requests(connection);
}

bool RawServer::answer_requests(Connection& connection) {
  for (;;) {
    const std::size_t head_end = connection.buffer.find("\r\n\r\n");
    // The head is still incomplete: keep the connection and wait for more bytes.
    if (head_end == std::string::npos) return true;

    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex_);
      // Copied, not taken: if the body is still incomplete, the reply must stay in the script for
      // the next call.
      if (!script_.empty()) reply = script_.front();
    }
    if (!reply) return false;

    const ReceivedRequest head = parse_request(connection.buffer.substr(0, head_end + 4), head_end);
    std::size_t request_length = head_end + 4;
    if (!reply->before_body) {
      request_length += declared_length(head);
      if (connection.buffer.size() < request_length) return true;
    }
    (void)next_reply();

    ReceivedRequest request = parse_request(connection.buffer.substr(0, request_length), head_end);
    // Bytes beyond this request stay buffered, and the loop tries them as the next one.
    connection.buffer.erase(0, request_length);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is sent, so a client holding the answer can already find its
      // request in requests().
      requests_.push_back(std::move(request));
    }

    // Sleeps on the one serving thread, so other connections and the destructor wait too.
    if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
    send_all(connection.fd, reply->bytes);
    switch (reply->then) {
      case Reply::Then::keep_open:
        break;
      case Reply::Then::close:
        return false;
      case Reply::Then::stall:
        connection.silent = true;
        return true;
    }
  }
}

SilentListener::SilentListener(const std::string& address, int backlog) : address_(address) {
  std::tie(fd_, port_) = bind_socket(address_, 0);
  if (::listen(fd_, backlog) != 0) fail("listen");
}

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::url(std::string_view path) const { return url_for(address_, port_, path); }

bool SilentListener::contacted() const {
  // With a zero timeout poll returns at once; a listening socket is readable while a connection
  // waits to be accepted.
  pollfd fd{fd_, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

std::uint16_t unused_port(const std::string& address) {
  const auto [fd, port] = bind_socket(address, 0);
  ::close(fd);
  return port;
}

std::string http_answer(int status, std::string_view body, std::string_view extra_headers) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  // http_answer(200, "ok") declares length 2; with no extra headers the blank line follows
  // directly.
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  answer += extra_headers;
  answer += "\r\n";
  answer += body;
  return answer;
}

}  // namespace quiltane::test
