#include "commands/secret_store.h"

#include <libsecret/secret.h>

#include <expected>
#include <memory>

namespace quiltane::commands {

namespace {

constexpr const char* kAppAttribute = "network.orvik.quiltane";

const SecretSchema* schema() {
  static const SecretSchema value = {
      "network.orvik.quiltane.Setting",
      SECRET_SCHEMA_NONE,
      {
          {"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &value;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

std::string message_of(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string label_for(const std::string& name) {
  if (name == "qn_e-imgkey") return "ORVIK Quiltane image key";
  return "ORVIK Quiltane " + name;
}

AttributesPtr attributes_for(const std::string& name) {
  return AttributesPtr(secret_attributes_build(schema(), "app", kAppAttribute, "setting", name.c_str(), nullptr));
}

// One attempt to reach the Secret Service, waited for on a main context of
// this thread's own and given up when `limit` has passed.
struct Reach {
  bool done = false;
  bool timed_out = false;
  GCancellable* cancellable = nullptr;
  SecretService* service = nullptr;
  GError* error = nullptr;
};

void opened_cb(GObject*, GAsyncResult* result, gpointer data) {
  auto* reach = static_cast<Reach*>(data);
  reach->service = secret_service_open_finish(result, &reach->error);
  reach->done = true;
}

gboolean reach_timeout_cb(gpointer data) {
  auto* reach = static_cast<Reach*>(data);
  reach->timed_out = true;
  g_cancellable_cancel(reach->cancellable);
  return G_SOURCE_REMOVE;
}

// A fresh connection to the service with an open session: the bus, the
// service's name and the service itself have all answered. Each call reaches
// the service anew, so a service that has stopped answering since an earlier
// call is noticed within the limit as well.
std::expected<ServicePtr, std::string> reach_service(std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);

  Reach reach;
  reach.cancellable = g_cancellable_new();
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timer, reach_timeout_cb, &reach, nullptr);
  g_source_attach(timer, context);

  secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, reach.cancellable, opened_cb, &reach);
  while (!reach.done) g_main_context_iteration(context, TRUE);

  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(reach.cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  ErrorPtr error(reach.error);
  ServicePtr service(reach.service);
  if (reach.timed_out && !service)
    return std::unexpected("no answer from the Secret Service within " + duration_text(limit));
  if (error || !service) return std::unexpected(message_of(error.get()));
  return service;
}

// A store waited for on a main context of this thread's own, while the
// service's name is watched: an unlock prompt may wait on the user for as
// long as the user takes, but a service that leaves the bus meanwhile (it
// crashed, or the session ends) would leave libsecret waiting on the prompt
// for good, cancelled or not. Such a store is given up, and its state left
// to the callback, which never comes unless the operation ends after all.
struct Store {
  bool done = false;
  bool went_away = false;
  bool abandoned = false;
  gboolean stored = FALSE;
  GCancellable* cancellable = g_cancellable_new();
  GError* error = nullptr;
  ~Store() {
    g_object_unref(cancellable);
    if (error != nullptr) g_error_free(error);
  }
};

void stored_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* store = static_cast<Store*>(data);
  store->stored = secret_service_store_finish(SECRET_SERVICE(source), result, &store->error);
  store->done = true;
  if (store->abandoned) delete store;
}

void service_vanished_cb(GDBusConnection*, const gchar*, gpointer data) {
  auto* store = static_cast<Store*>(data);
  store->went_away = true;
  g_cancellable_cancel(store->cancellable);
}

std::expected<void, std::string> store_watched(SecretService* service, GHashTable* attributes, const std::string& label,
                                               SecretValue* secret) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);

  auto* store = new Store;
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  const guint watch =
      g_bus_watch_name_on_connection(bus, g_dbus_proxy_get_name(G_DBUS_PROXY(service)), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     nullptr, service_vanished_cb, store, nullptr);
  secret_service_store(service, schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                       store->cancellable, stored_cb, store);
  while (!store->done && !store->went_away) g_main_context_iteration(context, TRUE);
  g_bus_unwatch_name(watch);

  std::expected<void, std::string> outcome;
  if (store->went_away && !(store->done && store->stored)) {
    outcome = std::unexpected(std::string("the secret store went away"));
  } else if (!store->stored || store->error != nullptr) {
    outcome = std::unexpected(message_of(store->error));
  }
  if (store->done) {
    delete store;
  } else {
    store->abandoned = true;
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

}  // namespace

CommandResult secret_set(const std::string& name, const std::string& value, std::chrono::milliseconds reach_limit) {
  auto service = reach_service(reach_limit);
  if (!service) return command_error("secret store failed: " + service.error());
  const AttributesPtr attributes = attributes_for(name);
  const SecretValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  const auto stored = store_watched(service->get(), attributes.get(), label_for(name), secret.get());
  if (!stored) return command_error("secret store failed: " + stored.error());
  return nlohmann::json(nullptr);
}

CommandResult secret_get(const std::string& name, std::chrono::milliseconds reach_limit) {
  auto service = reach_service(reach_limit);
  if (!service) return command_error("secret lookup failed: " + service.error());
  const AttributesPtr attributes = attributes_for(name);
  GError* raw_error = nullptr;
  const SecretValuePtr found(
      secret_service_lookup_sync(service->get(), schema(), attributes.get(), nullptr, &raw_error));
  const ErrorPtr error(raw_error);
  if (error) return command_error("secret lookup failed: " + message_of(error.get()));
  if (!found) return nlohmann::json(nullptr);
  gsize length = 0;
  const gchar* bytes = secret_value_get(found.get(), &length);
  return nlohmann::json(std::string(bytes, length));
}

}  // namespace quiltane::commands
