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

}  // namespace

CommandResult secret_set(const std::string& name, const std::string& value, std::chrono::milliseconds reach_limit) {
  auto service = reach_service(reach_limit);
  if (!service) return command_error("secret store failed: " + service.error());
  const AttributesPtr attributes = attributes_for(name);
  const SecretValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* raw_error = nullptr;
  const gboolean stored =
      secret_service_store_sync(service->get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                label_for(name).c_str(), secret.get(), nullptr, &raw_error);
  const ErrorPtr error(raw_error);
  if (!stored || error) return command_error("secret store failed: " + message_of(error.get()));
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
