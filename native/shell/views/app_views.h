#pragma once
// The network's two web apps, Ask and Wallet, each in a web view of its own,
// laid over the page's app area (everything below the page's top bar) when
// the page asks for one with `show_app`. The page's view keeps the whole
// window, its size and its document; the tabs stay in the page.
//
// Each app view shares the page's web context (data directory, cookies,
// network process) but has a user content manager of its own, with no bridge
// and no script of ours, and a web process of its own (no related view). It
// loads its app once, on its first show, and keeps it. Its top frame stays on
// its app's origin (app_view_rule.h); a clicked link to another address opens
// in the desktop's browser. Nothing in it reaches this machine or its network
// other than the app's own origin: a content filter (app_network_filter.h) is
// on its content manager before its first load, which waits for it. When its
// web process stops, a plain button over it says so and reloads it on a press.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/config/app_config.h"
#include "shell/dispatch/command_table.h"
#include "shell/views/app_view_rule.h"

namespace quiltane {

class AppViews {
 public:
  // Makes both views (loading nothing yet) in a stack laid over `overlay`'s
  // main child, the page's `page` view. `settings` are shared with the page.
  // `filter_store`: where the views' content filters are compiled and kept.
  AppViews(GtkOverlay* overlay, WebKitWebView* page, WebKitWebContext* context, WebKitSettings* settings,
           const config::AppConfig& config, const std::filesystem::path& filter_store);
  ~AppViews();
  AppViews(const AppViews&) = delete;
  AppViews& operator=(const AppViews&) = delete;

  // Shows `app`'s view over the page from `top` (logical pixels from the top
  // of the page's view) down, loading it on its first show; None hides both.
  void show(WebApp app, int top);
  WebApp shown() const { return shown_; }

  // The view of `app` (null for None), and both.
  WebKitWebView* view(WebApp app) const;
  std::vector<WebKitWebView*> views() const;
  // The address `app`'s view starts at and is kept on.
  const std::string& address(WebApp app) const;
  // The app's content filter is on its view: its first show loads it at once.
  bool filtered(WebApp app) const;
  // The button shown over `app`'s view once its web process has stopped:
  // "This app stopped; press to reload".
  GtkWidget* stopped_button(WebApp app) const;

  static constexpr const char* kStoppedText = "This app stopped; press to reload";

 private:
  struct Slot {
    WebApp app;
    std::string address;
    WebKitWebView* view = nullptr;
    GtkWidget* holder = nullptr;   // the view, and the button over it
    GtkWidget* stopped = nullptr;  // shown after its web process stopped
    bool filtered = false;         // the content filter is on the view
    bool wanted = false;           // shown: load once filtered
    bool loaded = false;
  };
  const Slot* slot(WebApp app) const;
  void filter_ready(Slot& s, WebKitUserContentFilter* filter, const std::string& error);
  static void load_when_filtered(Slot& s);
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer slot);
  static void on_reload(GtkButton* button, gpointer slot);
  static gboolean child_position_cb(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* place, gpointer self);

  GtkOverlay* overlay_;
  WebKitWebView* page_;
  GtkWidget* stack_;
  std::array<Slot, 2> slots_;
  WebApp shown_ = WebApp::None;
  int top_ = 0;
  // Gone with the views: a filter compiled after them finds no one.
  std::shared_ptr<AppViews*> self_ = std::make_shared<AppViews*>(this);
};

// Adds `show_app` (`app`: "ask", "wallet" or "none"; `top`: where the page's
// app area starts, in CSS pixels) to `table`. Its calls reach the views that
// `target` gives on the main thread; none there: nothing happens.
void add_show_app_command(bridge::CommandTable& table, std::function<AppViews*()> target);

}  // namespace quiltane
