#pragma once
// Asks the web process of a web view for a full JavaScript collection, or to
// hand the C library's free memory back to the system, and waits for it to
// finish (the web view's context must have loaded the benchmarks' web process
// extension, gc_web_extension.cpp).
#include <webkit2/webkit2.h>

#include <chrono>

namespace quiltane::bench {

// True when the web process answered within the time-out. `what`: "gc" or "trim".
inline bool ask_web_process(WebKitWebView* view, const char* what,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  struct Call {
    bool done = false, answered = false, abandoned = false;
  };
  auto* call = new Call();  // after a time-out the reply callback frees it
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(what, nullptr), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        WebKitUserMessage* reply =
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (reply != nullptr) {
          c->answered = true;
          g_object_unref(reply);
        }
        c->done = true;
        if (c->abandoned) delete c;
      },
      call);
  bool expired = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(timeout.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!call->done && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  if (!call->done) {
    call->abandoned = true;
    return false;
  }
  const bool answered = call->answered;
  delete call;
  return answered;
}

inline bool collect_javascript_garbage(WebKitWebView* view) { return ask_web_process(view, "gc"); }
inline bool trim_c_heap(WebKitWebView* view) { return ask_web_process(view, "trim"); }

}  // namespace quiltane::bench
