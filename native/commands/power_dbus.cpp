// The D-Bus sources of power_state: UPower on the system bus, the idle
// monitors on the session bus. Each bus is reached over a private connection
// of this program's own (nothing is shared with the toolkit's connections, and
// its closing never ends the process), kept between polls so that a poll every
// few seconds does not make the bus announce a new client each time. A closed
// connection, or a bus at another address, is replaced at the next query.
//
// Nothing here waits without a limit. Each bus gets kBusLimit per poll for all
// of it: making the connection, the bus's Hello, and the method calls
// (commands/bus_time.h); a bus or a service that never answers then counts as
// absent for this poll.
#include <gio/gio.h>

#include <mutex>

#include "commands/bus_time.h"
#include "commands/power_state.h"

namespace quiltane::power {

namespace {

using dbus::BusTime;

// The connection kept for one bus between polls. The lock is held only to
// look at it or to swap it, never while a connection is being made, so a
// poll waits on no other poll's bus.
class KeptConnection {
 public:
  // A reference to the kept connection when it is open and to `address`, else
  // null (a closed one, or one to another bus, is let go of).
  GDBusConnection* open_to(const std::string& address) {
    const std::lock_guard lock(mutex_);
    if (bus_ != nullptr && (address_ != address || g_dbus_connection_is_closed(bus_))) drop();
    return bus_ != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus_)) : nullptr;
  }

  // Keeps `bus` (a new connection to `address`) for later polls, in place of
  // whatever was kept.
  void keep(const std::string& address, GDBusConnection* bus) {
    const std::lock_guard lock(mutex_);
    drop();
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    address_ = address;
  }

 private:
  // A connection is closed when its last reference goes: here, or at the end
  // of a poll that still uses it.
  void drop() {
    if (bus_ == nullptr) return;
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  std::mutex mutex_;
  std::string address_;
  GDBusConnection* bus_ = nullptr;
};

KeptConnection& kept(bool system) {
  static auto* system_bus = new KeptConnection();  // never freed: lives as long as the process
  static auto* session_bus = new KeptConnection();
  return system ? *system_bus : *session_bus;
}

// One bus for one poll: its connection and the time it has.
class Connection {
 public:
  Connection(const std::string& address, bool system, std::chrono::milliseconds limit) : time_(limit) {
    bus_ = kept(system).open_to(address);
    if (bus_ == nullptr) {
      bus_ = dbus::connect(address, time_);
      if (bus_ != nullptr) kept(system).keep(address, bus_);
    }
  }
  ~Connection() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  explicit operator bool() const { return bus_ != nullptr; }

  // One method call; its reply when it came in time with the expected type,
  // else null.
  GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* parameters,
                 const char* reply_type, GDBusCallFlags flags) const {
    return dbus::call(bus_, time_, name, path, interface, method, parameters, reply_type, flags);
  }

 private:
  BusTime time_;
  GDBusConnection* bus_ = nullptr;
};

std::optional<std::uint64_t> mutter_idle_ms(const Connection& bus) {
  GVariant* reply =
      bus.call("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
               "GetIdletime", nullptr, "(t)", G_DBUS_CALL_FLAGS_NO_AUTO_START);
  if (reply == nullptr) return std::nullopt;
  guint64 ms = 0;
  g_variant_get(reply, "(t)", &ms);
  g_variant_unref(reply);
  return ms;
}

// GetSessionIdleTime answers in milliseconds where it is implemented (KDE's
// screen locker, which refuses the call on Wayland). Both object paths in
// use are asked, the freedesktop one first.
std::optional<std::uint64_t> screensaver_idle_ms(const Connection& bus) {
  for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}) {
    GVariant* reply = bus.call("org.freedesktop.ScreenSaver", path, "org.freedesktop.ScreenSaver", "GetSessionIdleTime",
                               nullptr, "(u)", G_DBUS_CALL_FLAGS_NO_AUTO_START);
    if (reply == nullptr) continue;
    guint32 ms = 0;
    g_variant_get(reply, "(u)", &ms);
    g_variant_unref(reply);
    return ms;
  }
  return std::nullopt;
}

}  // namespace

Battery read_battery(const Sources& sources) {
  if (!sources.system_bus) return {};
  const Connection bus(*sources.system_bus, true, kBusLimit);
  if (!bus) return {};
  // UPower may be started on demand by the system bus: auto-start allowed.
  GVariant* reply =
      bus.call("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.freedesktop.UPower", "OnBattery"), "(v)", G_DBUS_CALL_FLAGS_NONE);
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  Battery battery;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    battery.known = true;
    battery.on_battery = g_variant_get_boolean(value) != FALSE;
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return battery;
}

std::optional<Idle> session_bus_idle(const std::string& session_bus) {
  const Connection bus(session_bus, false, kBusLimit);
  if (!bus) return std::nullopt;
  if (auto ms = mutter_idle_ms(bus)) return Idle{"mutter", *ms};
  if (auto ms = screensaver_idle_ms(bus)) return Idle{"screensaver", *ms};
  return std::nullopt;
}

}  // namespace quiltane::power
