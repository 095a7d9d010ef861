#include "stand_in_xembed_tray.h"

#include <gdk/gdk.h>

#include <stdexcept>
#include <string>

namespace quiltane::test {

namespace {

constexpr long kRequestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK

}  // namespace

StandInXEmbedTray::StandInXEmbedTray() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) throw std::runtime_error("the stand-in XEmbed tray has no display");
  const int screen = DefaultScreen(display_);
  const Window root = RootWindow(display_, screen);
  window_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
  XSetSelectionOwner(display_, selection, window_, CurrentTime);
  if (XGetSelectionOwner(display_, selection) != window_) {
    throw std::runtime_error("the stand-in XEmbed tray could not own its selection");
  }
  // The announcement a tray sends when it starts (a MANAGER client message
  // on the root window).
  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = root;
  manager.xclient.message_type = XInternAtom(display_, "MANAGER", False);
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = static_cast<long>(selection);
  manager.xclient.data.l[2] = static_cast<long>(window_);
  XSendEvent(display_, root, False, StructureNotifyMask, &manager);
  XSync(display_, False);
}

StandInXEmbedTray::~StandInXEmbedTray() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

int StandInXEmbedTray::dock_requests() {
  gdk_display_sync(gdk_display_get_default());
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
        event.xclient.data.l[1] == kRequestDock) {
      ++dock_requests_;
    }
  }
  return dock_requests_;
}

}  // namespace quiltane::test
