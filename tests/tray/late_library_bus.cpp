#include "late_library_bus.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace quiltane::test {
namespace {

bool holding = false;

using GBusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
// Looked up as the program loads: a lookup at the library's first call would
// hold that call back, and make the lost offer likelier in every test.
const auto glib_bus_get = reinterpret_cast<GBusGet>(dlsym(RTLD_NEXT, "g_bus_get"));

// The held call: the library's callback, and GLib's answer once it came.
struct Held {
  GAsyncReadyCallback callback;
  gpointer user_data;
  GAsyncResult* result = nullptr;
  bool released = false;
};
Held* held = nullptr;

void hand_over_when_ready() {
  if (held == nullptr || held->result == nullptr || !held->released) return;
  Held* h = held;
  held = nullptr;
  h->callback(nullptr, h->result, h->user_data);
  g_object_unref(h->result);
  delete h;
}

bool called_from_the_library(const void* caller) {
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

}  // namespace

void hold_library_bus() { holding = true; }

void release_library_bus() {
  holding = false;
  if (held == nullptr) return;
  held->released = true;
  g_idle_add(
      [](gpointer) -> gboolean {
        hand_over_when_ready();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace quiltane::test

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  namespace t = quiltane::test;
  if (!t::holding || t::held != nullptr || !t::called_from_the_library(__builtin_return_address(0))) {
    t::glib_bus_get(bus_type, cancellable, callback, user_data);
    return;
  }
  t::holding = false;
  t::held = new t::Held{callback, user_data};
  t::glib_bus_get(
      bus_type, cancellable,
      [](GObject*, GAsyncResult* result, gpointer) {
        t::held->result = G_ASYNC_RESULT(g_object_ref(result));
        t::hand_over_when_ready();
      },
      nullptr);
}
