// The X server's idle time, from its MIT-SCREEN-SAVER extension: the time
// since the last keyboard or pointer input on that server.
//
// The connection is opened once and kept: the X server counts a client's idle
// time from when that client connected at the earliest, so a connection made
// for each query would always see the user as active. One query at a time.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

#include "power_state.h"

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

}  // namespace

std::optional<std::uint64_t> x11_idle_ms(const std::string& display) {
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

}  // namespace quiltane::power
