// The X server's idle time, from its MIT-SCREEN-SAVER extension: the time
// since the last keyboard or pointer input on that server.
//
// The connection is opened once and kept: the X server counts a client's idle
// time from when that client connected at the earliest, so a connection made
// for each query would always see the user as active. One query at a time.
//
// Xlib waits for ever on a server that does not answer, so each query runs on
// a thread of its own and is waited for up to its limit. A query left behind
// keeps the connection until the server answers it; until then the queries
// that follow answer "unknown" at once.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/power_state.h"

namespace quiltane::power {

namespace {

struct XConnection {
  std::mutex mutex;
  std::string name;
  Display* display = nullptr;
  bool has_extension = false;
};

XConnection& shared_connection() {
  static auto* connection = new XConnection();  // never closed: lives as long as the process
  return *connection;
}

std::optional<std::uint64_t> query_idle(const std::string& display) {
  XConnection& x = shared_connection();
  const std::lock_guard lock(x.mutex);
  if (x.display != nullptr && x.name != display) {
    XCloseDisplay(x.display);
    x.display = nullptr;
  }
  if (x.display == nullptr) {
    x.display = XOpenDisplay(display.c_str());
    if (x.display == nullptr) return std::nullopt;
    x.name = display;
    int event_base = 0, error_base = 0;
    x.has_extension = XScreenSaverQueryExtension(x.display, &event_base, &error_base) != 0;
  }
  if (!x.has_extension) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return std::nullopt;
  std::optional<std::uint64_t> idle;
  if (XScreenSaverQueryInfo(x.display, DefaultRootWindow(x.display), info) != 0) idle = info->idle;
  XFree(info);
  return idle;
}

// The query under way, if any, and its answer.
struct Query {
  std::mutex mutex;
  std::condition_variable answered;
  bool running = false;
  std::optional<std::uint64_t> idle;
};

Query& shared_query() {
  static auto* query = new Query();  // lives as long as the process, as a query left behind may
  return *query;
}

}  // namespace

std::optional<std::uint64_t> x11_idle_ms(const std::string& display, std::chrono::milliseconds limit) {
  Query& query = shared_query();
  std::unique_lock lock(query.mutex);
  if (query.running) return std::nullopt;  // an earlier query has not come back
  query.running = true;
  query.idle.reset();
  std::thread([&query, display] {
    const auto idle = query_idle(display);
    const std::lock_guard done(query.mutex);
    query.idle = idle;
    query.running = false;
    query.answered.notify_all();
  }).detach();
  if (!query.answered.wait_for(lock, limit, [&query] { return !query.running; })) return std::nullopt;
  return query.idle;
}

}  // namespace quiltane::power
