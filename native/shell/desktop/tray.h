#pragma once
// The tray icon: a StatusNotifierItem (through libayatana-appindicator) with
// the worker's state as its icon and title, and a menu to show the window,
// start or stop earning, pause for an hour or resume, and quit.
//
// It is shown only where the desktop shows such items: while a
// StatusNotifierWatcher (org.kde.StatusNotifierWatcher) is on the session
// bus. Where there is none (stock GNOME) nothing at all is shown, not even
// an old-style XEmbed tray icon.
#include <functional>
#include <memory>
#include <string>

namespace quiltane {

enum class TrayLook { Earning, Paused, Problem, Stopped };

struct TrayState {
  TrayLook look = TrayLook::Stopped;
  std::string title;     // e.g. "Earning · 42 tasks · 10.5 OVK"
  bool running = false;  // the worker runs: the menu offers "Stop earning", else "Start earning"
  bool paused = false;   // a pause for a while holds: the menu offers "Resume", else "Pause for 1 hour"
};

// What the menu's entries do. Each is called on the main thread, from the
// main loop (never from inside update() or the destructor); an empty one is
// skipped.
struct TrayActions {
  std::function<void()> show, start, stop, pause_hour, resume, quit;
};

// Lives on the main thread, with GTK initialised and a main loop running.
// One for the program's life: the item's place on the bus comes from its id,
// and the library does not always clear an ended item's place at once, so an
// item made right after another one ended may find that place taken.
class Tray {
 public:
  explicit Tray(TrayActions actions);  // watches the session bus for a watcher
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Icon, title and menu labels follow at once; before a watcher appears the
  // state is kept, and the item shows it when one does.
  void update(const TrayState& state);
  // An item is registered with a watcher now.
  bool shown() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quiltane
