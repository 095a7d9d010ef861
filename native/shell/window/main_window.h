#pragma once
// The window `main` and its web views, set up as the configuration says: data
// directory, app scheme, command bridge, start address; the web apps' views
// (app_views.h) over the page's. Used by the program
// and, unchanged, by the page test harness.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge/bridge.h"
#include "shell/dispatch/command_table.h"
#include "shell/guards/web_context_guard.h"
#include "shell/page/page_control.h"
#include "shell/views/app_views.h"
#include "shell/window/app_context.h"

namespace quiltane {

struct WindowOptions {
  // The web view's data and cache directory; nothing: WebKitGTK's default.
  std::optional<std::filesystem::path> data_dir;
  // Extra start-of-document scripts for the top frame (the test harness's error catcher).
  std::vector<std::string> extra_start_scripts;
  // Keep the top frame on the app page (navigation_guard.h). Off only in tests
  // of the command bridge's own access rule, which need a foreign document in
  // the top frame.
  bool guard_navigation = true;
  // The least time between two Activity-log lines about one app's refused
  // downloads (download_note.h); tests shorten it.
  std::chrono::milliseconds download_lines = std::chrono::minutes(1);
  // A directory of web process extensions to load (benchmarks only); nothing: none.
  std::optional<std::filesystem::path> web_extensions_dir;
};

struct MainWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;  // the page's
  std::unique_ptr<bridge::Bridge> bridge;
  // The page's control entry (page_control.h): the command line, the tray,
  // quitting and the guards' notes all ask the page through it.
  std::unique_ptr<PageControl> control;
  std::unique_ptr<AppViews> apps;  // the web apps', over the page's app area
  GtkOverlay* overlay = nullptr;   // holds the page's view and what lies over it
  // The shared web context's sandbox and download refusal; its notes go to the page's log.
  std::unique_ptr<WebContextGuard> guard;

  // Every web view the window owns: the page's, then the web apps'.
  std::vector<WebKitWebView*> views() const;

  ~MainWindow();
};

// The address the web view starts at: the app scheme's root ("quiltane://localhost/",
// with its path) for the default page.
std::string start_address(const config::AppConfig& config);

// Lays a plain notice over the whole window, in place of a page that has
// stopped for good: `text` says why and what to do.
void show_page_stopped(MainWindow& main, const std::string& text);

// Creates (but does not show) the window and its web view, and starts loading
// the page. `table` must outlive the window.
std::unique_ptr<MainWindow> create_main_window(const AppContext& context, const bridge::CommandTable& table,
                                               const WindowOptions& options);

}  // namespace quiltane
