#pragma once
// A StatusNotifierWatcher of our own, as a desktop's panel runs one: it owns
// org.kde.StatusNotifierWatcher on the session bus from a connection of its
// own and records each RegisterStatusNotifierItem. Its calls are answered
// from the main context, so the test runs it (wait_until, call).
#include <gio/gio.h>

#include <string>
#include <vector>

namespace quiltane::test {

class StandInWatcher {
 public:
  struct Registration {
    std::string sender;    // the item's connection on the bus
    std::string argument;  // what it passed: its bus name or its object path
    // Where the item is: the service named, or the sender at the path named.
    std::string service() const;
    std::string path() const;
  };

  // Returns once the name is owned. A watcher that refuses answers each
  // registration with an error (and records it all the same).
  explicit StandInWatcher(bool refuse = false);
  ~StandInWatcher() { vanish(); }
  StandInWatcher(const StandInWatcher&) = delete;
  StandInWatcher& operator=(const StandInWatcher&) = delete;

  // Returns once the bus has passed on every answer the watcher gave so far
  // (the bus handles what one connection sends in order).
  void round_trip();
  // Leaves the bus, its name with it.
  void vanish();
  const std::vector<Registration>& registrations() const { return registrations_; }
  // From now on, registrations are taken.
  void accept() { refuse_ = false; }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self);

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  bool refuse_ = false;
  std::vector<Registration> registrations_;
};

}  // namespace quiltane::test
