#include "shell/config/app_config.h"

namespace quiltane::config {

// The shell offers none of the built-in services (application information,
// events, images, menus, paths, resources, tray, web view, window) that a
// command-access table would grant: the page uses none of them. The program's
// own commands follow the bridge's access rule instead (see bridge_access.h).
const AppConfig& app_config() {
  static const AppConfig config{
      .identifier = "network.orvik.quiltane",
      .window =
          {
              .label = "main",
              .content = "index.html",
              .title = "ORVIK Quiltane",
              .width = 1180,
              .height = 820,
              .min_width = 900,
              .min_height = 640,
              .resizable = true,
              .closable = true,
              .decorations = true,
              .focus = true,
              .focusable = true,
              .skip_taskbar = false,
              .javascript = true,
          },
      .global_bridge_object = true,
      .ask_url = QUILTANE_SHELL_ASK_URL,
      .wallet_url = QUILTANE_SHELL_WALLET_URL,
  };
  return config;
}

}  // namespace quiltane::config
