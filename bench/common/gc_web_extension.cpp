// A web process extension for the benchmarks: on the page message "gc" it
// runs a full, synchronous JavaScript garbage collection in the page's
// process and replies "gc" when done. With it a benchmark can read the web
// process's memory with and without the garbage the JavaScript heap is
// still holding, and so tell a leak (memory that stays after a collection)
// from a lazy heap (memory that a collection gives back).
//
// WebKitGTK 4.1 offers no call for this in the UI process, and the public
// JavaScriptCore call JSGarbageCollect only hints at a collection; the
// synchronous full collection is JavaScriptCore's own debugging entry point,
// exported by the library but declared in a private header.
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef context);

namespace {

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "gc") != 0) return FALSE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = webkit_frame_get_javascript_global_context(frame);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context != nullptr) JSSynchronousGarbageCollectForDebugging(context);
  webkit_user_message_send_reply(message, webkit_user_message_new("gc", nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
