// The D-Bus sources of power_state: UPower on the system bus, the idle
// monitors on the session bus. Every query opens a private connection and
// closes it again: nothing is shared with the toolkit's own bus connections,
// and a bus that goes away (or changes) is simply found absent next time.
#include <gio/gio.h>

#include "power_state.h"

namespace quiltane::power {

namespace {

class Connection {
 public:
  explicit Connection(const std::string& address)
      : bus_(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr)) {}
  ~Connection() {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  explicit operator bool() const { return bus_ != nullptr; }

  // One method call; its reply when it came with the expected type, else null.
  GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply_type, GDBusCallFlags flags) const {
    return g_dbus_connection_call_sync(bus_, name, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
                                       flags, static_cast<int>(kCallTimeout.count()), nullptr, nullptr);
  }

 private:
  GDBusConnection* bus_;
};

std::optional<std::uint64_t> mutter_idle_ms(const Connection& bus) {
  GVariant* reply = bus.call("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                             "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, "(t)",
                             G_DBUS_CALL_FLAGS_NO_AUTO_START);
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
    GVariant* reply = bus.call("org.freedesktop.ScreenSaver", path, "org.freedesktop.ScreenSaver",
                               "GetSessionIdleTime", nullptr, "(u)", G_DBUS_CALL_FLAGS_NO_AUTO_START);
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
  const Connection bus(*sources.system_bus);
  if (!bus) return {};
  // UPower may be started on demand by the system bus: auto-start allowed.
  GVariant* reply = bus.call("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", "org.freedesktop.UPower", "OnBattery"), "(v)",
                             G_DBUS_CALL_FLAGS_NONE);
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
  const Connection bus(session_bus);
  if (!bus) return std::nullopt;
  if (auto ms = mutter_idle_ms(bus)) return Idle{"mutter", *ms};
  if (auto ms = screensaver_idle_ms(bus)) return Idle{"screensaver", *ms};
  return std::nullopt;
}

}  // namespace quiltane::power
