/*
 * Runs asynchronous GIO operations as if they were blocking ones, under one deadline. BusTime
 * pushes a private main context and arms a timer on it that cancels the shared cancellable;
 * connect and call start an operation whose callback fills a struct on their own stack, then
 * iterate the context until that callback has run. The BusTime must therefore be created and
 * destroyed on the thread that makes the calls, and must outlive them.
 */
#include "commands/bus_time.h"

#include <algorithm>
#include <cstdlib>

namespace quiltane::dbus {

std::string system_bus_address() {
  const char* value = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string(kSystemBusSocket);
}

using Clock = std::chrono::steady_clock;

BusTime::BusTime(std::chrono::milliseconds limit)
    : end_(Clock::now() + limit), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
  g_main_context_push_thread_default(context_);
  timer_ = g_timeout_source_new(static_cast<guint>(limit.count()));
  // The timer borrows the cancellable without a reference, so the destructor destroys the timer
  // before it gives the cancellable up.
  g_source_set_callback(
      timer_,
      [](gpointer cancellable) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
        return G_SOURCE_REMOVE;
      },
      cancellable_, nullptr);
  g_source_attach(timer_, context_);
}

BusTime::~BusTime() {
  g_source_destroy(timer_);
  g_source_unref(timer_);
  // Whatever finished after its result was taken is let go of here.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
  g_object_unref(cancellable_);
}

// The timer fires only while the context is iterated, so the clock is asked too: it notices a
// deadline that passed between two waits.
bool BusTime::over() const { return g_cancellable_is_cancelled(cancellable_) != FALSE || Clock::now() >= end_; }

int BusTime::timeout_ms() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
  // Truncation gives 0 for the last fraction of a millisecond, and a passed deadline gives a
  // negative number; GDBus reads -1 as its default timeout, hence the floor of 1.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

void BusTime::wait(const bool& done) const {
  while (!done) g_main_context_iteration(context_, TRUE);
}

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
  // The callback writes to made in this stack frame, so the function must not return before it has
  // run, even after a cancellation.
  time.wait(made.done);
  if (made.bus == nullptr) return nullptr;

  GVariant* hello = call(made.bus, time, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "Hello", nullptr, "(s)", G_DBUS_CALL_FLAGS_NONE);
  if (hello == nullptr) {
    g_object_unref(made.bus);  // the last reference: disposing of it closes it
    return nullptr;
  }
  g_variant_unref(hello);
  return made.bus;
}

GVariant* call(GDBusConnection* bus, const BusTime& time, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters, const char* reply_type, GDBusCallFlags flags, GError** error,
               GUnixFDList** fds) {
  if (fds != nullptr) *fds = nullptr;
  if (error != nullptr) *error = nullptr;
  if (time.over()) {
    // The D-Bus call would have consumed a floating parameters value; sinking and dropping it here
    // frees it in the same way, while a full reference held by the caller stays intact.
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  struct Answer {
    bool done = false;
    GVariant* reply = nullptr;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
  } answer;
  g_dbus_connection_call_with_unix_fd_list(
      bus, name, path, interface, method, parameters, G_VARIANT_TYPE(reply_type), flags, time.timeout_ms(), nullptr,
      time.cancellable(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        answer->reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &answer->fds, result,
                                                                        &answer->error);
        answer->done = true;
      },
      &answer);
  time.wait(answer.done);
  if (fds != nullptr) {
    *fds = answer.fds;
  } else if (answer.fds != nullptr) {
    g_object_unref(answer.fds);  // closes them
  }
  if (error != nullptr) {
    *error = answer.error;
  } else if (answer.error != nullptr) {
    g_error_free(answer.error);
  }
  return answer.reply;
}

}  // namespace quiltane::dbus
