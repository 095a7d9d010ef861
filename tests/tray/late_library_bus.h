#pragma once
// Fault injection for the tray tests: the session bus connection that
// libayatana-appindicator asks for (g_bus_get, called from the library)
// reaches it late.
//
// The library watches the watcher's name and asks for its own connection
// at the same time, and builds its proxy for the watcher from that
// connection when the name appears. When the name's answer comes first, it
// has no connection yet: GLib logs "g_dbus_proxy_new: assertion
// 'G_IS_DBUS_CONNECTION (connection)' failed", no proxy is made, and the
// library never offers the item. On a loaded machine that order happens by
// itself, rarely; holding the connection back makes it happen every time.
//
// This process's definition of g_bus_get (late_library_bus.cpp) stands in
// for GLib's: it passes every call on, and holds the answer to the
// library's next call once asked to.

namespace quiltane::test {

// The library's next g_bus_get is answered only at release_library_bus().
void hold_library_bus();
// Hands a held answer over (from the main loop), or lets the next one
// through.
void release_library_bus();

}  // namespace quiltane::test
