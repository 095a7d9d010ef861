#pragma once
// power_state: whether the machine runs on battery power and how long the
// user has left keyboard and mouse alone, for the worker's pauses. The page
// polls it every few seconds; each call asks the sources afresh.
//
// Battery: UPower's OnBattery on the system bus. Idle time, in order of
// preference: GNOME's org.gnome.Mutter.IdleMonitor and
// org.freedesktop.ScreenSaver on the session bus, then the X server's
// MIT-SCREEN-SAVER extension. Blocking calls, each bus within kBusLimit: the
// bridge runs them off the main thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/command_result.h"

namespace quiltane::power {

// Where to look. A missing address or display means that source is absent.
struct Sources {
  std::optional<std::string> system_bus;   // D-Bus address
  std::optional<std::string> session_bus;  // D-Bus address
  std::optional<std::string> x_display;    // a DISPLAY value
  // In a Wayland session the X server sees only X clients' input, so its idle
  // time says nothing about the user: the X source is not asked there.
  bool wayland = false;
};

// What decides the sources, read from the process environment.
struct Environment {
  std::optional<std::string> system_bus_address;   // DBUS_SYSTEM_BUS_ADDRESS
  std::optional<std::string> session_bus_address;  // DBUS_SESSION_BUS_ADDRESS
  std::optional<std::string> runtime_dir;          // XDG_RUNTIME_DIR
  std::optional<std::string> display;              // DISPLAY
  std::optional<std::string> wayland_display;      // WAYLAND_DISPLAY
  std::optional<std::string> session_type;         // XDG_SESSION_TYPE
};

Environment current_environment();

// The system bus: DBUS_SYSTEM_BUS_ADDRESS, else the well-known socket. The
// session bus: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that
// socket exists (never an autolaunched bus).
Sources sources_from(const Environment& env);

struct Battery {
  bool known = false;       // UPower answered
  bool on_battery = false;  // false also when unknown: mains power is assumed
};

struct Idle {
  std::string source;  // "mutter", "screensaver" or "x11"
  std::uint64_t ms = 0;
};

// The time one bus has in one poll, for everything: making the connection,
// the bus's Hello and the method calls. A bus or a service that has not
// answered by then counts as absent for that poll (battery unknown, no idle
// time from it).
inline constexpr std::chrono::milliseconds kBusLimit{1000};

// power_state asks the system bus, then the session bus: its D-Bus part
// answers within this, whatever the buses do. The X server follows when no
// session-bus source answered, within kXIdleLimit.
inline constexpr std::chrono::milliseconds kPowerStateBusLimit = 2 * kBusLimit;

Battery read_battery(const Sources& sources);

// The first idle source that answers, in the order of preference.
std::optional<Idle> read_idle(const Sources& sources);

// The two session-bus sources, in order, over one connection; then the X
// server on its own (read_idle asks them in that order).
std::optional<Idle> session_bus_idle(const std::string& session_bus);
// The X server's idle query has this long, connection included: a server
// that does not answer (stopped, or held up) counts as absent for the poll.
// The query left behind is not repeated until it has come back.
inline constexpr std::chrono::milliseconds kXIdleLimit{1000};
std::optional<std::uint64_t> x11_idle_ms(const std::string& display, std::chrono::milliseconds limit = kXIdleLimit);

// {"on_battery": bool, "battery_known": bool, "idle_ms": number or null,
//  "idle_source": "mutter" | "screensaver" | "x11" | null}
nlohmann::json state_json(const Battery& battery, const std::optional<Idle>& idle);

}  // namespace quiltane::power

namespace quiltane::commands {

[[nodiscard]] CommandResult power_state();

}  // namespace quiltane::commands
