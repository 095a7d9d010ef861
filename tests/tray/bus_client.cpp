/*
 * Makes D-Bus calls that look synchronous while the default main context keeps turning. Property
 * reads, introspection and name listing all go through call(), which starts an asynchronous call
 * and iterates the context until its callback has run. wait_until() loops the same way for
 * conditions other than a reply. Other handlers may therefore run inside any of these waits. A
 * failed call shows as null or as entries missing from a list, while new_session_connection()
 * throws.
 */
#include "bus_client.h"

#include <stdexcept>

namespace quiltane::test {

// A condition that already holds returns without running the context at all. The clock is read
// only between iterations, so a slow handler can overrun the timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A tick wakes the blocking iteration now and then, to look at `done` and
  // the clock when nothing else happens.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  // The tick asks to continue each time, so it would keep firing in the default context after the
  // return.
  g_source_remove(tick);
  return held;
}

// Connects by address because g_bus_get_sync() would hand out the connection shared by the whole
// process. The caller owns the result.
GDBusConnection* new_session_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* connection = nullptr;
  if (address != nullptr) {
    // The message bus flag makes GIO say Hello to the bus, which gives the connection its unique
    // name.
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (connection == nullptr) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("no session bus: " + message);
  }
  return connection;
}

// The callback writes into `answer` on this stack frame, so the loop must not end before `done` is
// set. It does end when nobody replies, since the 5000 ms limit then delivers an error. A name
// without an owner fails instead of starting a service. The caller must unref the reply.
GVariant* call(GDBusConnection* connection, const std::string& name, const std::string& path,
               const std::string& interface, const std::string& method, GVariant* parameters, std::string* error) {
  struct Answer {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } answer;
  g_dbus_connection_call(
      connection, name.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        GError* failure = nullptr;
        a->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (failure != nullptr) {
          a->error = failure->message;
          g_error_free(failure);
        }
        a->done = true;
      },
      &answer);
  while (!answer.done) g_main_context_iteration(nullptr, TRUE);
  if (answer.reply == nullptr && error != nullptr) *error = answer.error;
  return answer.reply;
}

GVariant* get_property(GDBusConnection* connection, const std::string& name, const std::string& path,
                       const std::string& interface, const std::string& property) {
  GVariant* reply = call(connection, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface.c_str(), property.c_str()));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // "v" unpacks a new reference to the inner value, so it outlives the reply and is the caller's
  // to unref.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

namespace {

// Depth first, a parent before its children. An object that does not answer, or whose XML does not
// parse, ends only its own branch.
void walk(GDBusConnection* connection, const std::string& name, const std::string& path, const std::string& interface,
          std::vector<std::string>& found) {
  GVariant* reply = call(connection, name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  if (reply == nullptr) return;
  const gchar* xml = nullptr;
  // "&s" borrows the text from the reply, so it is parsed before the reply is released.
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_variant_unref(reply);
  if (node == nullptr) return;
  if (g_dbus_node_info_lookup_interface(node, interface.c_str()) != nullptr) found.push_back(path);
  for (GDBusNodeInfo** child = node->nodes; child != nullptr && *child != nullptr; ++child) {
    // The root counts as empty to avoid a double slash: "/" with child "a" gives "/a", and "/a"
    // with child "b" gives "/a/b".
    walk(connection, name, (path == "/" ? "" : path) + "/" + (*child)->path, interface, found);
  }
  g_dbus_node_info_unref(node);
}

}  // namespace

std::vector<std::string> paths_with_interface(GDBusConnection* connection, const std::string& name,
                                              const std::string& interface) {
  std::vector<std::string> found;
  walk(connection, name, "/", interface, found);
  return found;
}

std::vector<std::string> names_starting(GDBusConnection* connection, const std::string& prefix) {
  std::vector<std::string> found;
  GVariant* reply =
      call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
  if (reply == nullptr) return found;
  GVariantIter* names = nullptr;
  const gchar* each = nullptr;
  g_variant_get(reply, "(as)", &names);
  while (g_variant_iter_loop(names, "&s", &each)) {
    // `each` is borrowed and not freed here; the list keeps a copy.
    if (std::string(each).starts_with(prefix)) found.emplace_back(each);
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

}  // namespace quiltane::test
