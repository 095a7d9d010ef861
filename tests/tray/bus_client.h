#pragma once
// D-Bus calls from a test that runs the code under test in its own main loop:
// the call waits for its answer by running the main context, so objects that
// this process exports (the tray's item and menu) answer meanwhile.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quiltane::test {

using namespace std::chrono_literals;

// Runs the main context until `done` holds or `timeout` passes; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s);

// A connection of its own to the session bus: another peer on it, as a
// desktop's panel is.
GDBusConnection* new_session_connection();

// Calls a method and runs the main context until it is answered; the reply,
// or null with `error` set. Takes `parameters` if floating.
GVariant* call(GDBusConnection* connection, const std::string& name, const std::string& path,
               const std::string& interface, const std::string& method, GVariant* parameters,
               std::string* error = nullptr);

// One property of `interface` through org.freedesktop.DBus.Properties.Get;
// null when it cannot be read.
GVariant* get_property(GDBusConnection* connection, const std::string& name, const std::string& path,
                       const std::string& interface, const std::string& property);

// The object paths below "/" of `name` that implement `interface`, found by
// introspection.
std::vector<std::string> paths_with_interface(GDBusConnection* connection, const std::string& name,
                                              const std::string& interface);

// The names on the bus that start with `prefix`.
std::vector<std::string> names_starting(GDBusConnection* connection, const std::string& prefix);

}  // namespace quiltane::test
