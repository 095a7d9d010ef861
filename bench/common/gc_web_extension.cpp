// A web process extension for the benchmarks. On the page message "gc" it
// runs a full, synchronous JavaScript garbage collection in the page's
// process; on "trim" it hands the C library's free memory back to the system
// (malloc_trim); it replies with the message's name when done. With it a
// benchmark can read the web process's memory with and without the garbage
// the JavaScript heap still holds and the free memory the allocator keeps,
// and so tell a leak (memory that stays) from a lazy heap (memory that comes
// back).
//
// WebKitGTK 4.1 offers no call for this in the UI process, and the public
// JavaScriptCore call JSGarbageCollect only hints at a collection; the
// synchronous full collection is JavaScriptCore's own debugging entry point,
// exported by the library but declared in a private header.
#include <JavaScriptCore/JavaScript.h>
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef context);

namespace {

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, "gc") == 0) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    JSGlobalContextRef context = webkit_frame_get_javascript_global_context(frame);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context != nullptr) JSSynchronousGarbageCollectForDebugging(context);
  } else if (g_strcmp0(name, "trim") == 0) {
    malloc_trim(0);
  } else {
    return FALSE;
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(name, nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
