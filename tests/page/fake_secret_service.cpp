/*
 * Serves libsecret's D-Bus calls from a private GLib main loop on a second thread. start()
 * launches that thread and blocks until run() has connected and claimed the bus name, or failed.
 * From then on GDBus hands each call to method_call(), which replies at once, parks the call, or
 * opens a prompt that a timer or answer_prompts() completes. The two threads share only atomic
 * counters; other requests from the test's thread are queued on the loop's context. The destructor
 * quits the loop, joins the thread and only then frees loop and context.
 */
#include "fake_secret_service.h"

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace quiltane::test {

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
// libsecret stores into the default collection through its alias's path.
constexpr const char* kDefaultAliasPath = "/org/freedesktop/secrets/aliases/default";

// GDBus checks incoming calls against these signatures before method_call() runs, so the format
// strings used there can rely on the argument types.
constexpr const char* kInterfaces = R"XML(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/><arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)XML";

}  // namespace

// Once the thread runs, its fields belong to it, except the two atomic counters, which the test's
// thread reads. That is why the vectors and the flag need no lock.
struct FakeSecretService::State {
  FakeSecretServiceOptions options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<guint> registrations;
  std::vector<GDBusMethodInvocation*> unanswered;  // silent mode
  std::thread thread;
  std::atomic<int> items{0};
  std::atomic<int> prompts{0};
  // Prompts never answered (prompt_time kPromptNeverAnswered), as (prompt,
  // item) paths, until answer_prompts() makes the user answer them.
  std::vector<std::pair<std::string, std::string>> open_prompts;
  // Set once by answer_prompts() and never cleared, so a prompt shown later completes at once
  // instead of joining open_prompts.
  bool answering = false;

  // Needs `node` to be parsed first; the result belongs to `node`, which run() therefore releases
  // last.
  GDBusInterfaceInfo* interface(const char* name) const { return g_dbus_node_info_lookup_interface(node, name); }
  void register_at(const std::string& path, const char* interface_name);
  void method_call(const std::string& path, const std::string& interface, const std::string& method,
                   GVariant* parameters, GDBusMethodInvocation* invocation);
  void complete_prompt_later(const std::string& prompt, const std::string& item);
  void complete(const std::string& prompt, const std::string& item);
  void run(std::promise<std::expected<void, std::string>>& ready);
};

namespace {

void method_call_cb(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<FakeSecretService::State*>(data)->method_call(path, interface, method, parameters, invocation);
}

GVariant* get_property_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer) {
  if (std::string(property) == "Collections") {
    // The array ends in a null pointer because the length -1 tells GLib to count up to it.
    const gchar* paths[] = {kCollectionPath, nullptr};
    return g_variant_new_objv(paths, -1);
  }
  // GDBus requires the error to be set whenever a getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

const GDBusInterfaceVTable kVTable = {method_call_cb, get_property_cb, nullptr, {}};

}  // namespace

void FakeSecretService::State::register_at(const std::string& path, const char* interface_name) {
  const guint id = g_dbus_connection_register_object(connection, path.c_str(), interface(interface_name), &kVTable,
                                                     this, nullptr, nullptr);
  // Zero means the registration failed, so run() later unregisters valid ids only.
  if (id != 0) registrations.push_back(id);
}

// Dispatches on the method name alone, which works because no two of the declared interfaces share
// a method name.
void FakeSecretService::State::method_call(const std::string& path, const std::string&, const std::string& method,
                                           GVariant* parameters, GDBusMethodInvocation* invocation) {
  // Checked before the method name, so no method gets a reply. The calls are kept until run()
  // winds down and fails them with "stopped".
  if (options.silent) {
    unanswered.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
    return;
  }
  if (method == "OpenSession") {
    const gchar* algorithm = nullptr;
    GVariant* input = nullptr;
    g_variant_get(parameters, "(&sv)", &algorithm, &input);
    // "v" hands out a new reference that must be dropped, while "&s" only borrows the string from
    // `parameters`.
    g_variant_unref(input);
    if (std::string(algorithm) != "plain") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "only plain sessions");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
  } else if (method == "ReadAlias") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kCollectionPath));
  } else if (method == "CreateItem") {
    // Counts the call on arrival, before any prompt is answered. The number also ties the two
    // paths together: the third call gets item .../login/i3 and, if it must prompt, prompt/p3.
    const int number = ++items;
    const std::string item = std::string(kCollectionPath) + "/i" + std::to_string(number);
    // In the reply, "/" stands for "none": here an item and no prompt, further down a prompt and
    // no item yet.
    if (options.prompt_time.count() == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", item.c_str(), "/"));
      return;
    }
    const std::string prompt = "/org/freedesktop/secrets/prompt/p" + std::to_string(number);
    // Registered before the reply goes out, so the client finds the object when it calls Prompt on
    // the path.
    register_at(prompt, "org.freedesktop.Secret.Prompt");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", prompt.c_str()));
  } else if (method == "Prompt") {
    ++prompts;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (options.leave_at_prompt) {
      g_main_loop_quit(loop);  // run() then closes the connection
      return;
    }
    // Recovers the item's number from the prompt's path: in ".../prompt/p3" the last "/p" is the
    // one before the 3, which gives item ".../login/i3".
    const std::string number = path.substr(path.rfind("/p") + 2);
    complete_prompt_later(path, std::string(kCollectionPath) + "/i" + number);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
  }
}

// The user answers the prompt after `prompt_time`: Completed, not dismissed,
// with the new item's path. A prompt never answered stays open until
// answer_prompts().
void FakeSecretService::State::complete_prompt_later(const std::string& prompt, const std::string& item) {
  if (options.prompt_time == kPromptNeverAnswered && !answering) {
    open_prompts.emplace_back(prompt, item);
    return;
  }
  struct Completion {
    State* state;
    std::string prompt, item;
  };
  // kPromptNeverAnswered is the largest millisecond count and would not fit the timer's guint, so
  // once `answering` is set it becomes a delay of 0.
  const auto delay = options.prompt_time == kPromptNeverAnswered ? std::chrono::milliseconds(0) : options.prompt_time;
  GSource* timer = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* done = static_cast<Completion*>(data);
        done->state->complete(done->prompt, done->item);
        return G_SOURCE_REMOVE;
      },
      new Completion{this, prompt, item}, [](gpointer data) { delete static_cast<Completion*>(data); });
  // Attached to the service's own context, so complete() runs on the service's thread; the context
  // holds its own reference, hence the unref.
  g_source_attach(timer, context);
  g_source_unref(timer);
}

void FakeSecretService::State::complete(const std::string& prompt, const std::string& item) {
  g_dbus_connection_emit_signal(connection, nullptr, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Completed",
                                g_variant_new("(bv)", FALSE, g_variant_new_object_path(item.c_str())), nullptr);
}

// The thread's whole life: connect, claim the name, serve, tear down. `ready` is set exactly once,
// on success or failure, or start() would block forever.
void FakeSecretService::State::run(std::promise<std::expected<void, std::string>>& ready) {
  // Must come before the connection and registrations, since GDBus delivers calls to the context
  // that is the thread's default at registration. It also makes this thread the context's owner,
  // so g_main_context_invoke() from elsewhere queues its work here.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  GVariant* owned = nullptr;
  if (connection != nullptr) {
    node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    // The objects are registered before the name is requested, so a client that sees the name
    // already finds them.
    register_at(kServicePath, "org.freedesktop.Secret.Service");
    register_at(kCollectionPath, "org.freedesktop.Secret.Collection");
    register_at(kDefaultAliasPath, "org.freedesktop.Secret.Collection");
    // DBUS_NAME_FLAG_DO_NOT_QUEUE: owned at once, or not at all.
    owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  }
  guint32 reply = 0;
  if (owned != nullptr) {
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
  }
  // 1 means primary owner. A failed connection or call leaves 0 and sets `error`; a name already
  // taken gives another reply without an error, hence the fallback text.
  if (reply != 1) {
    std::string text = error != nullptr ? error->message : "the name is owned by another connection";
    if (error != nullptr) g_error_free(error);
    ready.set_value(std::unexpected("fake Secret Service: " + text));
  } else {
    ready.set_value({});
    g_main_loop_run(loop);
  }

  // Must happen while the connection is still open, or the replies could not be sent.
  for (GDBusMethodInvocation* invocation : unanswered) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "stopped");
  }
  unanswered.clear();
  if (connection != nullptr) {
    for (guint id : registrations) g_dbus_connection_unregister_object(connection, id);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  if (node != nullptr) g_dbus_node_info_unref(node);
  // Dispatches what the teardown left ready on the context, without waiting, because no loop runs
  // on it afterwards.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
}

FakeSecretService::FakeSecretService(FakeSecretServiceOptions options) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
}

FakeSecretService::~FakeSecretService() {
  if (state_->thread.joinable()) {
    // Queued rather than called directly: a quit that came before g_main_loop_run() would be lost
    // and join() would hang. After a failed start the loop never ran and this does nothing
    // harmful.
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        state_->loop);
    state_->thread.join();
  }
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

// Call at most once per object, as assigning over a joinable thread ends the program. Capturing
// `ready` by reference works because this function waits for the result before returning.
std::expected<void, std::string> FakeSecretService::start() {
  std::promise<std::expected<void, std::string>> ready;
  auto started = ready.get_future();
  state_->thread = std::thread([state = state_.get(), &ready] { state->run(ready); });
  return started.get();
}

int FakeSecretService::items_created() const { return state_->items.load(); }
int FakeSecretService::prompts_shown() const { return state_->prompts.load(); }

// May return before the prompts are completed, as the work is queued on the service's thread.
// There it cannot interleave with complete_prompt_later(), so a prompt is either in the list or
// sees `answering` set.
void FakeSecretService::answer_prompts() {
  g_main_context_invoke(
      state_->context,
      [](gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        state->answering = true;
        for (const auto& [prompt, item] : state->open_prompts) state->complete(prompt, item);
        state->open_prompts.clear();
        return G_SOURCE_REMOVE;
      },
      state_.get());
}

}  // namespace quiltane::test
