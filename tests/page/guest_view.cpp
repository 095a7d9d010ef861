/*
 * Puts a WebKit view in a top-level GTK window of its own, loads a document into it and drives
 * that document for tests. The constructor pumps the main loop until the load has ended or timed
 * out, so script can be run as soon as it returns. Script goes through try_run, which makes
 * WebKit's asynchronous call blocking by pumping the same loop; run, wait_until and centre_of are
 * built on it.
 */
#include "guest_view.h"

#include <gtest/gtest.h>

#include <memory>

#include "shell/guards/view_policy.h"

namespace quiltane::test {

namespace {

struct Call {
  bool done = false;
  std::expected<nlohmann::json, std::string> result = std::unexpected(std::string("not finished"));
};

}  // namespace

GuestView::GuestView(WebKitWebContext* context, const std::string& address, const GuestOptions& options) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (options.settings) options.settings(settings);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  // A new widget starts with a floating reference. Sinking it gives this object a reference of its
  // own, so destroying the window does not free view_ before the destructor's unref.
  g_object_ref_sink(view_);
  if (options.before_policy) options.before_policy(view_);
  apply_view_policy(view_);
  if (options.after_policy) options.after_policy(view_);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, address.c_str());
  const bool loaded = pump_until(
      [this] { return !webkit_web_view_is_loading(view_) && webkit_web_view_get_uri(view_) != nullptr; }, 60s);
  EXPECT_TRUE(loaded) << "the guest document did not load: " << address;
  EXPECT_TRUE(wait_until("document.readyState === 'complete'", 30s)) << "the guest document did not finish loading";
}

GuestView::~GuestView() {
  gtk_widget_destroy(window_);
  g_object_unref(view_);
  // The predicate never holds, so this just runs the main loop for 50 ms and gives work queued by
  // the destroy a chance to finish.
  pump_until([] { return false; }, 50ms);
}

std::expected<nlohmann::json, std::string> GuestView::try_run(const std::string& body) {
  auto call = std::make_shared<Call>();
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        // The callback owns one heap-allocated shared_ptr. If try_run has already timed out and
        // returned, this copy keeps the Call alive for the late result to be written into.
        std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
        Call& call = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          call.result = std::unexpected(std::string(error != nullptr ? error->message : "script failed"));
          g_clear_error(&error);
        } else {
          char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          // Undefined has no JSON form and becomes null. Parsing with exceptions off keeps a throw
          // from crossing WebKit's C frames; bad text gives a discarded value instead.
          call.result = text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json(nullptr);
          g_free(text);
          g_object_unref(value);
        }
        call.done = true;
      },
      new std::shared_ptr<Call>(call));
  if (!pump_until([&] { return call->done; }, 15s)) return std::unexpected("script did not finish: " + body);
  return call->result;
}

nlohmann::json GuestView::run(const std::string& body) {
  auto result = try_run(body);
  if (!result) {
    ADD_FAILURE() << "script failed: " << result.error() << "\n  script: " << body;
    return nullptr;
  }
  return *result;
}

bool GuestView::wait_until(const std::string& expression, std::chrono::milliseconds timeout) {
  return pump_until(
      [&] {
        auto value = try_run("return !!(" + expression + ");");
        // A failed script counts as "not yet", so the condition is simply tried again until the
        // timeout.
        return value && *value == true;
      },
      timeout);
}

std::pair<int, int> GuestView::centre_of(const std::string& selector) {
  const nlohmann::json box = run("const r = document.querySelector(" + nlohmann::json(selector).dump() +
                                 ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
  if (!box.is_array()) return {0, 0};
  return {static_cast<int>(box[0].get<double>()), static_cast<int>(box[1].get<double>())};
}

void GuestView::click(int x, int y, guint button) { click_at(view_, x, y, button); }

}  // namespace quiltane::test
