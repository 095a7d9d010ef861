#include "commands/keep_awake.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <mutex>

#include "commands/bus_time.h"

namespace quiltane::awake {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// The inhibitor's descriptor, -1 when none is held. The lock is held for a
// whole hold() or release(), so the process never asks for a second one.
struct Held {
  std::mutex mutex;
  int fd = -1;
};

Held& inhibitor() {
  static auto* held = new Held();  // never freed: lives as long as the process
  return *held;
}

bool name_has_owner(GDBusConnection* bus, const dbus::BusTime& time) {
  GVariant* reply = dbus::call(bus, time, kBus, kBusPath, kBus, "NameHasOwner", g_variant_new("(s)", kLogind), "(b)",
                               G_DBUS_CALL_FLAGS_NONE);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Whether the bus starts logind on demand (a system whose logind has not
// run yet since boot).
bool name_activatable(GDBusConnection* bus, const dbus::BusTime& time) {
  GVariant* reply =
      dbus::call(bus, time, kBus, kBusPath, kBus, "ListActivatableNames", nullptr, "(as)", G_DBUS_CALL_FLAGS_NONE);
  if (reply == nullptr) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_loop(names, "&s", &name)) found = g_strcmp0(name, kLogind) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// What a failed Inhibit call means for the page.
std::string inhibit_failure(GError* error, const dbus::BusTime& time) {
  if (time.over() || error == nullptr) return kLogindNoAnswer;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return kNoLogind;
  }
  g_dbus_error_strip_remote_error(error);
  return std::string("logind refused: ") + error->message;
}

// The descriptor an Inhibit reply hands out, as a descriptor of this
// process's own; -1 when the reply carries none.
int inhibitor_fd(GVariant* reply, GUnixFDList* fds) {
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  if (fds == nullptr || index < 0 || index >= g_unix_fd_list_get_length(fds)) return -1;
  const int fd = g_unix_fd_list_get(fds, index, nullptr);  // a copy; the list closes its own
  // Whatever this process starts (a browser for a link) must not keep the
  // computer awake after it.
  if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return fd;
}

}  // namespace

bool logind_available(const std::string& system_bus) {
  const dbus::BusTime time(kBusLimit);
  GDBusConnection* bus = dbus::connect(system_bus, time);
  if (bus == nullptr) return false;
  const bool found = name_has_owner(bus, time) || name_activatable(bus, time);
  g_object_unref(bus);  // the last reference: closes it
  return found;
}

std::expected<void, std::string> hold(const std::string& system_bus) {
  Held& held = inhibitor();
  const std::lock_guard lock(held.mutex);
  if (held.fd >= 0) return {};

  const dbus::BusTime time(kBusLimit);
  GDBusConnection* bus = dbus::connect(system_bus, time);
  if (bus == nullptr) return std::unexpected(time.over() ? kBusNoAnswer : kNoSystemBus);
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  // logind may be started on demand by the system bus: auto-start allowed.
  GVariant* reply =
      dbus::call(bus, time, kLogind, kLogindPath, kManager, "Inhibit",
                 g_variant_new("(ssss)", kWhat, kWho, kWhy, kMode), "(h)", G_DBUS_CALL_FLAGS_NONE, &error, &fds);
  g_object_unref(bus);  // the inhibitor lives with its descriptor, not with the connection

  std::expected<void, std::string> result;
  if (reply == nullptr) {
    result = std::unexpected(inhibit_failure(error, time));
  } else {
    held.fd = inhibitor_fd(reply, fds);
    if (held.fd < 0) result = std::unexpected(std::string("logind answered without a file descriptor"));
    g_variant_unref(reply);
  }
  if (fds != nullptr) g_object_unref(fds);
  if (error != nullptr) g_error_free(error);
  return result;
}

void release() {
  Held& held = inhibitor();
  const std::lock_guard lock(held.mutex);
  if (held.fd < 0) return;
  close(held.fd);
  held.fd = -1;
}

bool held() {
  Held& held = inhibitor();
  const std::lock_guard lock(held.mutex);
  return held.fd >= 0;
}

}  // namespace quiltane::awake

namespace quiltane::commands {

CommandResult keep_awake(const std::string& state) {
  if (state == "on") {
    if (auto taken = awake::hold(dbus::system_bus_address()); !taken) return command_error(taken.error());
  } else if (state == "off") {
    awake::release();
  } else {
    return command_error("keep_awake takes the state on or off");
  }
  return awake::held();
}

CommandResult keep_awake_available() { return awake::logind_available(dbus::system_bus_address()); }

}  // namespace quiltane::commands
