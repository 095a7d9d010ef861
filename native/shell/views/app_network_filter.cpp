/*
 * Delivers a compiled WebKit content filter for one app, compiling it from its rules when it
 * cannot be loaded from the store. The identifier ends in a hash of the rules, so changed rules
 * miss in the store and lead to a new compile. Control passes through asynchronous callbacks:
 * loaded_cb either delivers the filter or starts a save, and saved_cb delivers the outcome of that
 * save and has remove_older clear out superseded filters. One heap-allocated Request travels along
 * this chain, and the callback that calls done also frees it.
 */
#include "shell/views/app_network_filter.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "shell/views/local_network_rule.h"

namespace quiltane {

namespace {

// FNV-1a: the same rules give the same identifier in every build.
std::string hash_of(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Sixteen hex digits and the terminator; zero padding keeps the width fixed.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

// Owns one reference to the store. It must not be copied, since each copy would drop that same
// reference again.
struct Request {
  WebKitUserContentFilterStore* store;
  std::string prefix;  // "app-network-NAME-"
  std::string identifier;
  std::string rules;
  std::function<void(WebKitUserContentFilter*, const std::string&)> done;
  ~Request() { g_object_unref(store); }
};

// Takes over the error: the message is copied out before the error is freed.
std::string message_of(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// After a compile: the app's filters of other rules are of no more use.
void remove_older(WebKitUserContentFilterStore* store, std::string prefix, std::string identifier) {
  // Needs its own store reference, because the Request is gone by the time the identifiers arrive.
  struct Old {
    WebKitUserContentFilterStore* store;
    std::string prefix, identifier;
  };
  webkit_user_content_filter_store_fetch_identifiers(
      store, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Old> old(static_cast<Old*>(data));
        auto* store = WEBKIT_USER_CONTENT_FILTER_STORE(source);
        gchar** ids = webkit_user_content_filter_store_fetch_identifiers_finish(store, result);
        for (gchar** id = ids; id != nullptr && *id != nullptr; ++id) {
          const std::string_view name(*id);
          if (name.starts_with(old->prefix) && name != old->identifier) {
            // No callback is passed, so a removal that fails goes unnoticed and the old filter
            // stays in the store.
            webkit_user_content_filter_store_remove(store, *id, nullptr, nullptr, nullptr);
          }
        }
        g_strfreev(ids);
        g_object_unref(old->store);
      },
      new Old{WEBKIT_USER_CONTENT_FILTER_STORE(g_object_ref(store)), std::move(prefix), std::move(identifier)});
}

void saved_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  if (filter == nullptr) {
    request->done(nullptr, message_of(error));
    return;
  }
  remove_older(request->store, request->prefix, request->identifier);
  request->done(filter, {});
}

void loaded_cb(GObject* source, GAsyncResult* result, gpointer data) {
  // Stays a raw pointer because ownership depends on the outcome: a hit frees the request here, a
  // miss hands it on to saved_cb.
  auto* request = static_cast<Request*>(data);
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  if (filter != nullptr) {
    std::unique_ptr<Request> done(request);
    done->done(filter, {});
    return;
  }
  // A failed load is not reported, whatever its cause; only a failed save reaches done as an
  // error.
  if (error != nullptr) g_error_free(error);
  // Not compiled yet (first start, or other rules): compile it now.
  GBytes* rules = g_bytes_new(request->rules.data(), request->rules.size());
  webkit_user_content_filter_store_save(request->store, request->identifier.c_str(), rules, nullptr, saved_cb, request);
  g_bytes_unref(rules);
}

}  // namespace

void load_app_network_filter(const std::filesystem::path& store, std::string_view name, std::string_view app_url,
                             std::function<void(WebKitUserContentFilter*, const std::string& error)> done) {
  std::string rules = app_network_filter_rules(app_url);
  std::string prefix = "app-network-" + std::string(name) + "-";
  // The prefix is copied and the rules are hashed here, before both are moved into the Request.
  std::string identifier = prefix + hash_of(rules);
  auto* request = new Request{webkit_user_content_filter_store_new(store.c_str()), std::move(prefix),
                              std::move(identifier), std::move(rules), std::move(done)};
  webkit_user_content_filter_store_load(request->store, request->identifier.c_str(), nullptr, loaded_cb, request);
}

}  // namespace quiltane
