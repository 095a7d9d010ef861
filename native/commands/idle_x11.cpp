// The X server's idle time, from its MIT-SCREEN-SAVER extension: the time
// since the last keyboard or pointer input on that server. A connection of
// its own for each query, used by one thread only.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "power_state.h"

namespace quiltane::power {

std::optional<std::uint64_t> x11_idle_ms(const std::string& display) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return std::nullopt;
  std::optional<std::uint64_t> idle;
  int event_base = 0, error_base = 0;
  if (XScreenSaverQueryExtension(connection, &event_base, &error_base) != 0) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info != nullptr) {
      if (XScreenSaverQueryInfo(connection, DefaultRootWindow(connection), info) != 0) idle = info->idle;
      XFree(info);
    }
  }
  XCloseDisplay(connection);
  return idle;
}

}  // namespace quiltane::power
