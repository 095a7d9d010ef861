#pragma once
// The application configuration: fixed at build time, read once at start-up
// and never changed. Nothing here is read from outside the program.
#include <array>
#include <cstdint>
#include <string_view>

namespace quiltane::config {

struct Version {
  std::string_view text;
  int major, minor, patch;
};

struct PackageRecord {
  std::string_view name, version, authors, description, short_name;
};

struct WindowEntry {
  std::string_view label;
  bool create_at_start;
  std::string_view content;  // page of the page store the window starts on
  std::string_view title;
  int width, height;          // initial inner size, logical pixels
  int min_width, min_height;  // minimum inner size
  bool resizable, maximizable, minimizable, closable;
  bool fullscreen, maximized;
  bool visible, focus, focusable;
  bool decorations, transparent, always_on_top, always_on_bottom, all_workspaces;
  bool skip_taskbar;
  bool private_browsing;
  bool zoom_hotkeys;
  bool javascript;
};

struct SecuritySettings {
  std::string_view content_security_policy;  // empty: none
  bool freeze_prototype;
  bool isolated_bridge;
  bool serve_local_files;
};

struct AppFlags {
  bool global_bridge_object;     // __NATIVE__ is placed into the app's own page
  bool desktop_app_identifier;   // registered with GTK; off: every launch is its own process
  bool tray_icon;
};

struct PackagingSettings {
  std::string_view page_source_dir;
  std::array<std::string_view, 5> icons;
};

struct AppConfig {
  std::string_view product_name;
  Version version;
  std::string_view identifier;
  PackageRecord package;
  WindowEntry window;
  SecuritySettings security;
  AppFlags flags;
  PackagingSettings packaging;
};

// The one configuration of this program.
const AppConfig& app_config();

// The app scheme: the page's origin is kAppScheme + "://" + kAppHost. Neither may
// ever change: the web view keys the page's stored settings by that origin.
inline constexpr std::string_view kAppScheme = "quiltane";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "quiltane://localhost";

// The default window icon: 32 x 32 pixels, 8-bit RGBA, row by row.
inline constexpr int kIconSize = 32;
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_icon_rgba();

}  // namespace quiltane::config
