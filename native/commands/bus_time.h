#pragma once
// D-Bus exchanges that never wait without a limit, for the commands that ask
// the desktop's services (power_state, keep_awake). Each exchange gets one
// time for all of it: making the connection, the bus's Hello and the method
// calls. Every step runs asynchronously on a main context of the calling
// thread's own, with a GCancellable that is cancelled when that time is up;
// a bus or a service that never answers then fails the step with the time.
#include <gio/gio.h>

#include <chrono>
#include <string>

namespace quiltane::dbus {

// The system bus where DBUS_SYSTEM_BUS_ADDRESS does not name one.
inline constexpr const char* kSystemBusSocket = "unix:path=/var/run/dbus/system_bus_socket";

// The system bus of this process: DBUS_SYSTEM_BUS_ADDRESS when it is set and
// not empty, else kSystemBusSocket.
std::string system_bus_address();

// The time one exchange has, and the waiting within it: a main context of
// this thread's own, pushed as the thread-default context while this object
// lives (GIO delivers each asynchronous result there), and a cancellable that
// a timer on that context cancels when the time is up.
class BusTime {
 public:
  explicit BusTime(std::chrono::milliseconds limit);
  ~BusTime();
  BusTime(const BusTime&) = delete;
  BusTime& operator=(const BusTime&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool over() const;

  // The time left, as a D-Bus call's timeout (at least 1 ms).
  int timeout_ms() const;

  // Runs the context until `done`. Every operation begun with cancellable()
  // reports back, at the latest with G_IO_ERROR_CANCELLED once the time is up.
  void wait(const bool& done) const;

 private:
  std::chrono::steady_clock::time_point end_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
};

// A new private connection to the bus at `address`, authenticated and
// registered with the bus, within `time`; null when it could not be made in
// time. Its last reference closes it; closing never ends the process.
GDBusConnection* connect(const std::string& address, const BusTime& time);

// One method call within `time`: the reply when it came in time with the
// expected type, else null, with `error` set when given (left null when the
// time was already up). With `fds`, the file descriptors the reply carries
// are given there (null for none); without, any are closed.
GVariant* call(GDBusConnection* bus, const BusTime& time, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters, const char* reply_type, GDBusCallFlags flags,
               GError** error = nullptr, GUnixFDList** fds = nullptr);

}  // namespace quiltane::dbus
