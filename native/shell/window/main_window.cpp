#include "shell/window/main_window.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

#include "shell/guards/navigation_guard.h"
#include "shell/guards/view_policy.h"
#include "shell/page/app_scheme.h"
#include "shell/views/app_network_filter.h"
#include "shell/views/app_views.h"
#include "shell/window/window_icon.h"

namespace quiltane {

namespace {

void set_default_icon(GtkWindow* window) {
  GdkPixbuf* icon = window_icon();
  if (icon == nullptr) return;
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

// The program runs for days. WebKit gives back memory it no longer needs (its
// caches, the JavaScript heap, and the free pages the C library keeps after a
// burst of allocations) once a process's own memory passes a share of a
// limit; by default the limit is the machine's RAM (at most 3 GB), so that
// would come only after a gigabyte. These limits sit well above what each
// process needs (web process about 30-60 MB of its own after start, network
// process about 12 MB): the release comes soon after a burst and never holds
// back normal work. Neither process is ever killed for its memory.
constexpr guint kWebProcessMemoryLimitMb = 160;
constexpr guint kNetworkProcessMemoryLimitMb = 80;
constexpr double kConservativeShare = 0.5;  // release caches and free pages
constexpr double kStrictShare = 0.75;       // release everything that can be
constexpr double kPollSeconds = 30;

WebKitMemoryPressureSettings* memory_pressure_settings(guint limit_mb) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mb);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictShare);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeShare);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, kPollSeconds);
  return settings;
}

WebKitWebContext* make_web_context(const WindowOptions& options) {
  // For the network processes started from here on (set before the first).
  WebKitMemoryPressureSettings* network = memory_pressure_settings(kNetworkProcessMemoryLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);

  WebKitWebsiteDataManager* data = nullptr;
  if (options.data_dir) {
    const std::string dir = options.data_dir->string();
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory", dir.c_str(),
                                           nullptr);
    const std::string cookies = (*options.data_dir / "cookies").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  }
  WebKitMemoryPressureSettings* web = memory_pressure_settings(kWebProcessMemoryLimitMb);
  auto* context = WEBKIT_WEB_CONTEXT(
      data != nullptr ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings",
                                     web, nullptr)
                      : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  if (data != nullptr) g_object_unref(data);
  // The page asks the coordinator for answers that change with every call and
  // loads nothing else; the two web apps load once per run. No memory cache,
  // page cache or disk cache serves it.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

// QUILTANE_HARDWARE_ACCELERATION ("never", "always" or "on-demand") overrides
// the web view's drawing policy, for measuring each and for a machine whose
// GL driver misbehaves; anything else leaves the default.
std::optional<WebKitHardwareAccelerationPolicy> hardware_acceleration_override() {
  const char* value = std::getenv("QUILTANE_HARDWARE_ACCELERATION");
  if (value == nullptr) return std::nullopt;
  const std::string_view name(value);
  if (name == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  if (name == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (name == "on-demand") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  return std::nullopt;
}

WebKitSettings* make_settings(const config::WindowEntry& entry) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, entry.javascript);
  // No access to the user's files from the page.
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The page is a flat, mostly static document: composited (GL) drawing buys
  // nothing for it and costs start-up time and memory, most of all where GL
  // runs in software.
  webkit_settings_set_hardware_acceleration_policy(
      settings, hardware_acceleration_override().value_or(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER));
  return settings;
}

// What the sandboxed web processes read beyond what WebKit binds for them.
std::vector<std::filesystem::path> sandbox_paths(const WindowOptions& options) {
  if (options.web_extensions_dir) return {*options.web_extensions_dir};
  return {};
}

// Where the web apps' content filters are compiled and kept: the data
// directory, or, without one, a directory of this run's own.
std::filesystem::path filter_store(const WindowOptions& options) {
  if (options.data_dir) return *options.data_dir / kFilterStoreDir;
  gchar* made = g_dir_make_tmp("quiltane-filters-XXXXXX", nullptr);
  std::filesystem::path dir = made != nullptr ? made : g_get_tmp_dir();
  g_free(made);
  return dir;
}

// A minimised window shows nothing, so its web views are taken off the screen
// with it: the page then learns that it is hidden (its visibility state) and
// draws nothing until the window comes back. Its timers and the worker go on.
gboolean window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer views) {
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    gtk_widget_set_child_visible(GTK_WIDGET(views), (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0);
  }
  return FALSE;
}

}  // namespace

MainWindow::~MainWindow() {
  bridge.reset();
  guard.reset();  // its log asks through the control
  control.reset();
  apps.reset();
  if (window != nullptr) gtk_widget_destroy(window);
}

std::vector<WebKitWebView*> MainWindow::views() const {
  std::vector<WebKitWebView*> all{view};
  if (apps) std::ranges::copy(apps->views(), std::back_inserter(all));
  return all;
}

// Always with a path: the bridge's script is injected into documents matching
// quiltane://localhost/*, which a URL with an empty path does not.
std::string start_address(const config::AppConfig& config) {
  std::string root = std::string(config::kAppOrigin) + "/";
  if (config.window.content == "index.html") return root;
  return root + std::string(config.window.content);
}

void show_page_stopped(MainWindow& main, const std::string& text) {
  if (main.apps) main.apps->show(WebApp::None, 0);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  // An opaque box over the stopped page's last picture.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), label);
  gtk_widget_set_name(box, "page-stopped");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "#page-stopped { background-color: #1b1d22; color: #f2f2f2; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(box), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_overlay_add_overlay(main.overlay, box);
  gtk_widget_show_all(box);
}

std::unique_ptr<MainWindow> create_main_window(const AppContext& context, const bridge::CommandTable& table,
                                               const WindowOptions& options) {
  const config::WindowEntry& entry = context.config->window;
  auto main = std::make_unique<MainWindow>();

  main->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(main->window);
  const std::string title(entry.title);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_default_size(window, entry.width, entry.height);
  GdkGeometry min{};
  min.min_width = entry.min_width;
  min.min_height = entry.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, entry.resizable);
  gtk_window_set_decorated(window, entry.decorations);
  gtk_window_set_deletable(window, entry.closable);
  gtk_window_set_accept_focus(window, entry.focusable);
  gtk_window_set_focus_on_map(window, entry.focus);
  gtk_window_set_skip_taskbar_hint(window, entry.skip_taskbar);
  set_default_icon(window);

  WebKitWebContext* web_context = make_web_context(options);
  if (options.web_extensions_dir) {
    webkit_web_context_set_web_extensions_directory(web_context, options.web_extensions_dir->c_str());
  }
  main->guard = std::make_unique<WebContextGuard>(web_context, sandbox_paths(options), options.download_lines);
  register_app_scheme(web_context, *context.store);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  for (const auto& source : options.extra_start_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = make_settings(entry);
  main->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            manager, "settings", settings, nullptr));
  // The page's view fills the window; the web apps' views lie over its app area.
  GtkWidget* overlay = gtk_overlay_new();
  main->overlay = GTK_OVERLAY(overlay);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(main->view));
  main->apps = std::make_unique<AppViews>(GTK_OVERLAY(overlay), main->view, web_context, settings, *context.config,
                                          filter_store(options));
  g_object_unref(settings);
  g_object_unref(web_context);  // the views hold it

  const std::string label(entry.label);
  if (context.config->global_bridge_object) {
    main->bridge = std::make_unique<bridge::Bridge>(main->view, manager, table, label);
  }
  g_object_unref(manager);
  if (options.guard_navigation) guard_navigation(main->view);
  // Every view, the web apps' as much as the page's: permissions denied, a
  // context menu of editing actions only.
  for (WebKitWebView* view : main->views()) apply_view_policy(view);
  main->control = std::make_unique<PageControl>(main->view);
  main->guard->log_to(*main->control);

  gtk_container_add(GTK_CONTAINER(window), overlay);
  g_signal_connect(window, "window-state-event", G_CALLBACK(window_state_cb), overlay);
  const std::string address = start_address(*context.config);
  webkit_web_view_load_uri(main->view, address.c_str());
  return main;
}

}  // namespace quiltane
