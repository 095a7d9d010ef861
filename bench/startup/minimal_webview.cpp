// The baseline for start-up and memory: the least a WebKitGTK program needs to
// show the same page, a window with a web view loading the page from a string.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/page/page_store.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const auto page = quiltane::embedded_page_store().look_up("/index.html");
  const std::string html(page->begin(), page->end());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 820);
  // No command bridge: each native call the page makes is refused, as the
  // page expects of a command that fails, so that its start-up goes on.
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      "window.__NATIVE__ = { core: { invoke: () => Promise.reject('no native side') } };",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  g_object_unref(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // A loopback base address, so the page's first request (its health poll)
  // goes to the same server as the program's.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), argc > 1 ? argv[1] : "http://127.0.0.1/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
