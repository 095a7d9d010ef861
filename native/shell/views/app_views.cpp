/*
 * Lays two web views in a GTK stack over the page and holds back each one's first load until
 * show() has asked for the app and its network filter has been added. Either can come first, so
 * both paths end in load_when_filtered, which checks the flags of the Slot. The policy callback
 * reads the address kept on the view, while the process and button signals carry a pointer to the
 * Slot. show_app requests are parsed where the command runs, then handed to the main thread, where
 * show() touches the widgets.
 */
#include "shell/views/app_views.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "shell/guards/download_refusal.h"
#include "shell/guards/navigation_guard.h"
#include "shell/views/app_network_filter.h"

namespace quiltane {

namespace {

// The app's address, kept on its view: WebKit may still ask a view about a
// navigation while the window takes it down.
constexpr const char* kAddressKey = "quiltane-app-address";

// Applies app_view_rule.h to the view of the app whose address it carries.
gboolean decide_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  const char* address = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kAddressKey));
  const std::string_view app = address != nullptr ? address : "";
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const NavigationVerdict verdict = app_navigation_verdict(
          app, navigation_uri(action), webkit_navigation_action_is_user_gesture(action) != FALSE);
      // FALSE passes the decision on, in the end to WebKit's default, which goes ahead. TRUE ends
      // the signal here, so the decision must be settled first, by the ignore below.
      if (verdict == NavigationVerdict::Allow) return FALSE;
      webkit_policy_decision_ignore(decision);
      if (verdict == NavigationVerdict::OpenInBrowser) open_in_browser(view, navigation_uri(action));
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return FALSE;  // guard_new_windows decides
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (app_document_verdict(app, uri != nullptr ? uri : "") == NavigationVerdict::Allow) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

WebKitWebView* make_app_view(WebKitWebContext* context, WebKitSettings* settings, const std::string& address) {
  // A content manager of its own: no bridge and no script of ours. No
  // related view, so WebKit gives the app a web process of its own.
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, "settings", settings, nullptr));
  g_object_unref(manager);
  // A copy that is freed with the view, so the policy callback needs neither the Slot nor AppViews
  // to be alive.
  g_object_set_data_full(G_OBJECT(view), kAddressKey, g_strdup(address.c_str()), g_free);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), nullptr);
  guard_new_windows(view);
  return view;
}

// The app's name, as the person knows it.
const char* app_name(WebApp app) { return app == WebApp::Ask ? "Ask" : app == WebApp::Wallet ? "Wallet" : ""; }

}  // namespace

// slots_ is a fixed array in an object that cannot be copied, so the &s given to the signals below
// keeps its address while this object lives. A growing container would break those pointers.
AppViews::AppViews(GtkOverlay* overlay, WebKitWebView* page, WebKitWebContext* context, WebKitSettings* settings,
                   const config::AppConfig& config, const std::filesystem::path& filter_store)
    : overlay_(overlay),
      page_(page),
      stack_(gtk_stack_new()),
      slots_{Slot{WebApp::Ask, std::string(config.ask_url)}, Slot{WebApp::Wallet, std::string(config.wallet_url)}} {
  for (Slot& s : slots_) {
    s.view = make_app_view(context, settings, s.address);
    name_download_source(s.view, app_name(s.app));
    // The answer may come after the views are gone. The callback holds only a weak pointer and the
    // WebApp value, finds the Slot anew, and gives up its filter reference either way.
    load_app_network_filter(filter_store, app_name(s.app), s.address,
                            [self = std::weak_ptr<AppViews*>(self_), app = s.app](WebKitUserContentFilter* filter,
                                                                                  const std::string& error) {
                              auto views = self.lock();
                              if (views) {
                                auto* s = const_cast<Slot*>((*views)->slot(app));
                                (*views)->filter_ready(*s, filter, error);
                              }
                              if (filter != nullptr) webkit_user_content_filter_unref(filter);
                            });
    // The stack opts out of show_all below, which then does not reach its children, so the view
    // and its holder are shown one by one. A stack also does not switch to a child that is not
    // visible.
    gtk_widget_show(GTK_WIDGET(s.view));
    s.holder = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(s.holder), GTK_WIDGET(s.view));
    s.stopped = gtk_button_new_with_label(kStoppedText);
    gtk_widget_set_no_show_all(s.stopped, TRUE);  // only once the app stopped
    gtk_overlay_add_overlay(GTK_OVERLAY(s.holder), s.stopped);
    g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_terminated), &s);
    g_signal_connect(s.stopped, "clicked", G_CALLBACK(on_reload), &s);
    gtk_widget_show(s.holder);
    gtk_container_add(GTK_CONTAINER(stack_), s.holder);
  }
  // Shown only while an app is: the window's show_all leaves it alone.
  gtk_widget_set_no_show_all(stack_, TRUE);
  gtk_overlay_add_overlay(overlay_, stack_);
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(child_position_cb), this);
}

// The overlay belongs to the window and can outlive this object; its handler carries `this`, so it
// must go first.
AppViews::~AppViews() { g_signal_handlers_disconnect_by_data(overlay_, this); }

const AppViews::Slot* AppViews::slot(WebApp app) const {
  const auto at = std::ranges::find(slots_, app, &Slot::app);
  return at != slots_.end() ? &*at : nullptr;
}

WebKitWebView* AppViews::view(WebApp app) const {
  const Slot* s = slot(app);
  return s != nullptr ? s->view : nullptr;
}

std::vector<WebKitWebView*> AppViews::views() const { return {slots_[0].view, slots_[1].view}; }

bool AppViews::filtered(WebApp app) const {
  const Slot* s = slot(app);
  return s != nullptr && s->filtered;
}

void AppViews::filter_ready(Slot& s, WebKitUserContentFilter* filter, const std::string& error) {
  if (filter == nullptr) {
    // Without its filter the app could reach this machine: it is not loaded.
    std::fprintf(stderr, "%s is not shown: its network filter could not be made (%s)\n", app_name(s.app),
                 error.c_str());
    return;
  }
  // The filter must be on the manager before the flag is set, since load_when_filtered starts the
  // load at once if show() came first.
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(s.view), filter);
  s.filtered = true;
  load_when_filtered(s);
}

// Called from show() and filter_ready(), in either order. If show() comes first, wanted is true
// and filtered false, so nothing happens; filter_ready() then loads. A later show() finds loaded
// set and leaves the app's document as it is.
void AppViews::load_when_filtered(Slot& s) {
  if (!s.wanted || !s.filtered || s.loaded) return;
  s.loaded = true;
  webkit_web_view_load_uri(s.view, s.address.c_str());
}

GtkWidget* AppViews::stopped_button(WebApp app) const {
  const Slot* s = slot(app);
  return s != nullptr ? s->stopped : nullptr;
}

void AppViews::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer slot) {
  auto& s = *static_cast<Slot*>(slot);
  std::fprintf(stderr, "%s stopped: its web process ended\n", app_name(s.app));
  gtk_widget_show(s.stopped);
  // gtk_widget_is_visible looks at the parents too: while the stack is hidden, the page keeps the
  // keyboard.
  if (gtk_widget_is_visible(s.holder)) gtk_widget_grab_focus(s.stopped);
}

void AppViews::on_reload(GtkButton*, gpointer slot) {
  auto& s = *static_cast<Slot*>(slot);
  gtk_widget_hide(s.stopped);
  // A view that has no address yet has nothing to reload, so it gets the app's start address
  // instead.
  if (webkit_web_view_get_uri(s.view) != nullptr) {
    webkit_web_view_reload(s.view);
  } else {
    webkit_web_view_load_uri(s.view, s.address.c_str());
  }
}

const std::string& AppViews::address(WebApp app) const {
  static const std::string none;
  const Slot* s = slot(app);
  return s != nullptr ? s->address : none;
}

void AppViews::show(WebApp app, int top) {
  top_ = top;
  shown_ = app;
  auto* s = const_cast<Slot*>(slot(app));
  if (s == nullptr) {
    // Back to the page: the keyboard goes with it.
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(gtk_widget_get_toplevel(stack_)));
    // Asked before the stack is hidden, because GTK drops the focus of a widget inside one that is
    // being hidden. Focus elsewhere in the window is left alone.
    const bool focus_in_app = focus != nullptr && gtk_widget_is_ancestor(focus, stack_);
    gtk_widget_hide(stack_);
    if (focus_in_app) gtk_widget_grab_focus(GTK_WIDGET(page_));
    return;
  }
  s->wanted = true;
  load_when_filtered(*s);
  gtk_stack_set_visible_child(GTK_STACK(stack_), s->holder);
  gtk_widget_show(stack_);
  // With the stack already shown, a new top changes no widget by itself; without this the overlay
  // could keep the old place.
  gtk_widget_queue_resize(GTK_WIDGET(overlay_));  // to the page's latest top
}

// The stack covers the overlay from the page's app area down.
gboolean AppViews::child_position_cb(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* place, gpointer self) {
  const auto& views = *static_cast<AppViews*>(self);
  if (child != views.stack_) return FALSE;
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(overlay));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(overlay));
  // In an overlay 800 high, a top of 56 leaves a height of 744; in one only 40 high, top is cut to
  // 40 and the height is 0 rather than negative.
  const int top = std::min(views.top_, height);
  *place = GdkRectangle{0, top, width, height - top};
  return TRUE;
}

void add_show_app_command(bridge::CommandTable& table, std::function<AppViews*()> target) {
  using bridge::ArgKind;
  auto shared_target = std::make_shared<std::function<AppViews*()>>(std::move(target));
  table.add({"show_app",
             {{"app", ArgKind::RequiredString}, {"top", ArgKind::OptionalString}},
             bridge::Ordering::Serial,
             [shared_target](const bridge::DecodedArgs& a) -> CommandResult {
               const auto request = read_show_app(*a[0], a[1] ? std::optional<std::string_view>(*a[1]) : std::nullopt);
               if (!request) return command_error(request.error());
               struct Call {
                 std::shared_ptr<std::function<AppViews*()>> target;
                 ShowApp request;
               };
               // Runs at once if this thread can own the main context, otherwise it is queued
               // there. The command does not wait for a queued call, so its success means only
               // that the arguments were accepted.
               g_main_context_invoke_full(
                   nullptr, G_PRIORITY_DEFAULT,
                   [](gpointer data) -> gboolean {
                     const auto& call = *static_cast<Call*>(data);
                     if (AppViews* views = (*call.target)()) views->show(call.request.app, call.request.top);
                     return G_SOURCE_REMOVE;
                   },
                   new Call{shared_target, *request}, [](gpointer data) { delete static_cast<Call*>(data); });
               return nullptr;
             }});
}

}  // namespace quiltane
