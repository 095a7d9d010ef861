#pragma once
// Keeps the window on the app page through WebKit's navigation policy
// (navigation_rule.h): every navigation, new-window request and top-frame
// response is decided here, a script's request for a new web view gets none,
// and a top-frame load that was refused or failed leaves the app page in place
// instead of an error page.
#include <webkit2/webkit2.h>

namespace quiltane {

void guard_navigation(WebKitWebView* view);

// The new-window rule alone, for a view that decides its other navigations
// itself (a web app's): a link with a target or a window.open never gets a
// view of ours, and a web address the user clicked opens in the desktop's
// browser. guard_navigation applies it too.
void guard_new_windows(WebKitWebView* view);

// The address a navigation goes to; "" when it has none.
const char* navigation_uri(WebKitNavigationAction* action);

// Hands `uri` to the desktop's default browser (gtk_show_uri_on_window); a
// failure is logged as a warning.
void open_in_browser(WebKitWebView* view, const char* uri);

}  // namespace quiltane
