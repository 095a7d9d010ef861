#pragma once
// An old-style system tray (the XEmbed protocol), as some desktops still run
// one: it owns the screen's _NET_SYSTEM_TRAY_S<n> selection on the test's X
// display and counts the icons that ask to dock in it. A GtkStatusIcon asks
// as soon as it appears where such a tray is.
#include <X11/Xlib.h>

namespace quiltane::test {

class StandInXEmbedTray {
 public:
  StandInXEmbedTray();  // ready once constructed
  ~StandInXEmbedTray();
  StandInXEmbedTray(const StandInXEmbedTray&) = delete;
  StandInXEmbedTray& operator=(const StandInXEmbedTray&) = delete;

  // The dock requests received so far. First makes sure that whatever this
  // process's GTK display has sent reached the server, and that whatever
  // the server has for the tray has been read.
  int dock_requests();

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom opcode_ = 0;
  int dock_requests_ = 0;
};

}  // namespace quiltane::test
