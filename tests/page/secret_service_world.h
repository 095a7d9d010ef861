#pragma once
// The Secret Service of a test's world. ctest runs the programs that use it
// in up to three worlds of tests/isolated (see settings.cmake): the default
// one, with gnome-keyring on a private session bus; one whose bus has no
// Secret Service (QUILTANE_SECRET_SERVICE=absent); and one with no session bus
// at all (QUILTANE_SECRET_SERVICE=absent and QUILTANE_SESSION_BUS=absent).
#include <gio/gio.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <expected>
#include <string>

namespace quiltane::test {

inline bool world_says_absent(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::string(value) == "absent";
}

inline bool world_has_secret_service() { return !world_says_absent("QUILTANE_SECRET_SERVICE"); }
inline bool world_has_session_bus() { return !world_says_absent("QUILTANE_SESSION_BUS"); }

// The process that owns the Secret Service's name on the session bus.
inline std::expected<pid_t, std::string> secret_service_pid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = error != nullptr ? error->message : "no owner";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// A process held stopped (SIGSTOP) until resume() or the end of the scope: a
// keyring daemon that keeps its name on the bus and answers nothing.
class HeldStopped {
 public:
  explicit HeldStopped(pid_t pid) : pid_(pid), stopped_(kill(pid, SIGSTOP) == 0) {}
  ~HeldStopped() { resume(); }
  HeldStopped(const HeldStopped&) = delete;
  HeldStopped& operator=(const HeldStopped&) = delete;

  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_;
};

}  // namespace quiltane::test
