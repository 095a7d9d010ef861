#pragma once
// The application configuration: fixed at build time, read once at start-up
// and never changed. Nothing here is read from outside the program.
#include <string_view>

namespace quiltane::config {

struct WindowEntry {
  std::string_view label;
  std::string_view content;  // page of the page store the window starts on
  std::string_view title;
  int width, height;          // initial inner size, logical pixels
  int min_width, min_height;  // minimum inner size
  bool resizable, closable, decorations;
  bool focus, focusable;
  bool skip_taskbar;
  bool javascript;
};

struct AppConfig {
  // Names the web view's data directory: must stay the same forever.
  std::string_view identifier;
  WindowEntry window;
  bool global_bridge_object;  // __NATIVE__ is placed into the app's own page
  // The network's two web apps, each shown in a web view of its own
  // (app_views.h) and kept on its own origin there: the production addresses
  // or the ones the build put in (QUILTANE_ASK_URL, QUILTANE_WALLET_URL).
  std::string_view ask_url;
  std::string_view wallet_url;
};

// The one configuration of this program.
const AppConfig& app_config();

// The app scheme: the page's origin is kAppScheme + "://" + kAppHost. Neither may
// ever change: the web view keys the page's stored settings by that origin.
inline constexpr std::string_view kAppScheme = "quiltane";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "quiltane://localhost";

}  // namespace quiltane::config
