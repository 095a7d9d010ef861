// The D-Bus sources of power_state: UPower on the system bus, the idle
// monitors on the session bus. Each bus is reached over a private connection
// of this program's own (nothing is shared with the toolkit's connections, and
// its closing never ends the process), kept between polls so that a poll every
// few seconds does not make the bus announce a new client each time. A closed
// connection, or a bus at another address, is replaced at the next query.
//
// Nothing here waits without a limit. Each bus gets kBusLimit per poll for all
// of it: making the connection, the bus's Hello, and the method calls. Every
// step runs asynchronously on a main context of the calling thread's own, with
// a GCancellable that is cancelled when that time is up; a bus or a service
// that never answers then counts as absent for this poll.
#include <gio/gio.h>

#include <algorithm>
#include <mutex>

#include "commands/power_state.h"

namespace quiltane::power {

namespace {

using Clock = std::chrono::steady_clock;

// The time one bus is given in one poll, and the waiting within it: a main
// context of this thread's own, pushed as the thread-default context while
// this object lives (GIO delivers each asynchronous result there), and a
// cancellable that a timer on that context cancels when the time is up.
class BusTime {
 public:
  explicit BusTime(std::chrono::milliseconds limit)
      : end_(Clock::now() + limit), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer_,
        [](gpointer cancellable) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(timer_, context_);
  }
  ~BusTime() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    // Whatever finished after its result was taken is let go of here.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }
  BusTime(const BusTime&) = delete;
  BusTime& operator=(const BusTime&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool over() const { return g_cancellable_is_cancelled(cancellable_) != FALSE || Clock::now() >= end_; }

  // The time left, as a D-Bus call's timeout (at least 1 ms).
  int timeout_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
  }

  // Runs the context until `done`. Every operation begun with cancellable()
  // reports back, at the latest with G_IO_ERROR_CANCELLED once the time is up.
  void wait(const bool& done) const {
    while (!done) g_main_context_iteration(context_, TRUE);
  }

 private:
  Clock::time_point end_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
};

// A new connection to the bus at `address`, authenticated and registered with
// the bus, within the bus's time; null when it could not be made in time.
//
// The bus's Hello is sent here rather than by GIO: GIO's own Hello, made for
// a G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, waits for the bus's
// default 25 s and cannot be cancelled.
GDBusConnection* connect(const std::string& address, const BusTime& time) {
  struct Made {
    bool done = false;
    GDBusConnection* bus = nullptr;
  } made;
  g_dbus_connection_new_for_address(
      address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, time.cancellable(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* made = static_cast<Made*>(data);
        made->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
        made->done = true;
      },
      &made);
  time.wait(made.done);
  if (made.bus == nullptr) return nullptr;

  struct Hello {
    bool done = false;
    GVariant* reply = nullptr;
  } hello;
  g_dbus_connection_call(
      made.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, time.timeout_ms(), time.cancellable(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* hello = static_cast<Hello*>(data);
        hello->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        hello->done = true;
      },
      &hello);
  time.wait(hello.done);
  if (hello.reply == nullptr) {
    g_object_unref(made.bus);  // the last reference: disposing of it closes it
    return nullptr;
  }
  g_variant_unref(hello.reply);
  return made.bus;
}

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
      bus_ = connect(address, time_);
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
    if (time_.over()) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    struct Answer {
      bool done = false;
      GVariant* reply = nullptr;
    } answer;
    g_dbus_connection_call(
        bus_, name, path, interface, method, parameters, G_VARIANT_TYPE(reply_type), flags, time_.timeout_ms(),
        time_.cancellable(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* answer = static_cast<Answer*>(data);
          answer->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          answer->done = true;
        },
        &answer);
    time_.wait(answer.done);
    return answer.reply;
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
