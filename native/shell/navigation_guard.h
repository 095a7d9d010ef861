#pragma once
// Keeps the window on the app page through WebKit's navigation policy
// (navigation_rule.h): every navigation, new-window request and top-frame
// response is decided here, a script's request for a new web view gets none,
// and a top-frame load that was refused or failed leaves the app page in place
// instead of an error page.
#include <webkit2/webkit2.h>

namespace quiltane {

void guard_navigation(WebKitWebView* view);

// Hands `uri` to the desktop's default browser (gtk_show_uri_on_window); a
// failure is logged as a warning.
void open_in_browser(WebKitWebView* view, const char* uri);

}  // namespace quiltane
