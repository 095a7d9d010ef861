/*
 * Plays the watcher inside the test process, on a bus connection of its own. The constructor
 * exports the object and claims the name; after that GDBus calls on_call() and on_get() from the
 * main context, with the watcher as their user data. on_call() fills registrations_, which
 * on_get() turns into the property's list. vanish() closes the connection, so round_trip() belongs
 * before it.
 */
#include "stand_in_watcher.h"

#include <cstring>
#include <stdexcept>

#include "bus_client.h"

namespace quiltane::test {

namespace {

// GDBus checks incoming calls against this description, so the handlers see only the methods and
// properties declared here, with these argument types.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// Sender ":1.7" passing "/org/app/item" gives service ":1.7" at that path; passing "org.app.Item"
// gives that name at "/StatusNotifierItem".
std::string StandInWatcher::Registration::service() const { return argument.starts_with("/") ? sender : argument; }

std::string StandInWatcher::Registration::path() const {
  return argument.starts_with("/") ? argument : "/StatusNotifierItem";
}

StandInWatcher::StandInWatcher(bool refuse) : connection_(new_session_connection()), refuse_(refuse) {
  info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  // Exported before the name is requested: a client may call as soon as it sees the name appear.
  g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr,
                                    nullptr);
  std::string error;
  // Flag 4 means do not queue: if another watcher has the name, the bus says so at once. Reply 1
  // means this connection is now the owner.
  GVariant* reply = call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), &error);
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  // A failed call leaves result at 0 and ends here too; `error` has text only in that case.
  if (result != 1) throw std::runtime_error("the stand-in watcher could not own its name: " + error);
}

void StandInWatcher::round_trip() {
  // GetId changes nothing on the bus; only the arrival of its answer matters.
  GVariant* reply =
      call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

void StandInWatcher::vanish() {
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    // Cleared to null, so the destructor's second call does nothing.
    g_clear_object(&connection_);
  }
  if (info_ != nullptr) {
    g_dbus_node_info_unref(info_);
    info_ = nullptr;
  }
}

void StandInWatcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* watcher = static_cast<StandInWatcher*>(self);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* argument = nullptr;
    g_variant_get(parameters, "(&s)", &argument);
    // Recorded before the refusal, and copied, since `argument` points into the parameters.
    watcher->registrations_.push_back({sender, argument});
    if (watcher->refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
      // An invocation may be answered only once, so a refusal must not reach the plain reply
      // below.
      return;
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StandInWatcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer self) {
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Only the item list is left at this point. Each entry is service and path joined, such as
  // ":1.7/org/app/item"; with no registrations the typed builder still gives a valid empty array.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& r : static_cast<StandInWatcher*>(self)->registrations_) {
    g_variant_builder_add(&items, "s", (r.service() + r.path()).c_str());
  }
  return g_variant_builder_end(&items);
}

}  // namespace quiltane::test
