#include "shell/app_config.h"

#include <algorithm>
#include <cmath>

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
  };
  return config;
}

namespace {

// A rounded square filled with the brand gradient (115 degrees through
// magenta, violet, blue and teal), drawn once into a static table.
std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_icon() {
  struct Stop { double at, r, g, b; };
  constexpr Stop stops[] = {{0.0, 0xe9, 0x2a, 0xff}, {0.33, 0xa1, 0x5c, 0xf5},
                            {0.66, 0x5f, 0xa5, 0xff}, {1.0, 0x34, 0xd6, 0xc6}};
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  const double radius = 10.0, n = kIconSize;
  const double angle = (115.0 - 90.0) * M_PI / 180.0;
  const double dx = std::cos(angle), dy = std::sin(angle);
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double cx = std::clamp(x + 0.5, radius, n - radius);
      const double cy = std::clamp(y + 0.5, radius, n - radius);
      const double dist = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      const double alpha = std::clamp(radius - dist + 0.5, 0.0, 1.0);
      double t = ((x + 0.5) / n - 0.5) * dx + ((y + 0.5) / n - 0.5) * dy + 0.5;
      t = std::clamp(t, 0.0, 1.0);
      int i = 0;
      while (i < 2 && t > stops[i + 1].at) ++i;
      const double f = (t - stops[i].at) / (stops[i + 1].at - stops[i].at);
      auto mix = [&](double a, double b) { return static_cast<std::uint8_t>(a + (b - a) * f); };
      std::uint8_t* p = &px[(y * kIconSize + x) * 4];
      p[0] = mix(stops[i].r, stops[i + 1].r);
      p[1] = mix(stops[i].g, stops[i + 1].g);
      p[2] = mix(stops[i].b, stops[i + 1].b);
      p[3] = static_cast<std::uint8_t>(alpha * 255.0);
    }
  }
  return px;
}

}  // namespace

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_icon_rgba() {
  static const auto icon = draw_icon();
  return icon;
}

}  // namespace quiltane::config
