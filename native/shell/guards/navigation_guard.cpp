#include "shell/guards/navigation_guard.h"

#include <gtk/gtk.h>

#include "shell/bridge/bridge_access.h"
#include "shell/guards/navigation_rule.h"

namespace quiltane {

namespace {

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (navigation_verdict(navigation_uri(action)) == NavigationVerdict::Allow) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return FALSE;  // new_window_policy_cb decides
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (top_document_verdict(uri != nullptr ? uri : "") == NavigationVerdict::Allow) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// A request for a new window goes nowhere in the program; a web address the
// user clicked goes to the desktop's browser.
void refuse_new_window(WebKitWebView* view, WebKitNavigationAction* action) {
  if (new_window_verdict(navigation_uri(action), webkit_navigation_action_is_user_gesture(action) != FALSE) ==
      NavigationVerdict::OpenInBrowser) {
    open_in_browser(view, navigation_uri(action));
  }
}

gboolean new_window_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  refuse_new_window(
      view, webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  return TRUE;
}

// A script's window.open asks for a new web view without a policy decision:
// the same rule as for a link that asks for a new window, and never a view.
GtkWidget* create_cb(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  refuse_new_window(view, action);
  return nullptr;
}

// A top-frame load that is not the app page and failed (refused above, or
// unreachable) shows no error page: the app page stays.
gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) {
  return bridge::is_app_document(failing_uri != nullptr ? failing_uri : "") ? FALSE : TRUE;
}

}  // namespace

const char* navigation_uri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

void open_in_browser(WebKitWebView* view, const char* uri) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, uri, GDK_CURRENT_TIME, &error)) {
    g_warning("could not open %s in the desktop's browser: %s", uri, error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
  }
}

void guard_new_windows(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(new_window_policy_cb), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(create_cb), nullptr);
}

void guard_navigation(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), nullptr);
  guard_new_windows(view);
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_cb), nullptr);
}

}  // namespace quiltane
