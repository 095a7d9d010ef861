#include "shell/views/app_view_rule.h"

#include <charconv>
#include <string>

#include "platform/url.h"
#include "shell/views/local_network_rule.h"

namespace quiltane {

namespace {

constexpr int kMostTop = 10000;

}  // namespace

std::expected<ShowApp, std::string> read_show_app(std::string_view app, std::optional<std::string_view> top) {
  ShowApp request{WebApp::None, 0};
  if (app == "ask") {
    request.app = WebApp::Ask;
  } else if (app == "wallet") {
    request.app = WebApp::Wallet;
  } else if (app != "none") {
    return std::unexpected("show_app: unknown app " + std::string(app));
  }
  if (top) {
    const char* end = top->data() + top->size();
    const auto [at, error] = std::from_chars(top->data(), end, request.top);
    if (top->empty() || error != std::errc() || at != end || request.top < 0 || request.top > kMostTop) {
      return std::unexpected("show_app: top must be whole pixels from 0 to 10000, not " + std::string(*top));
    }
  }
  return request;
}

std::string app_origin_of(std::string_view uri) {
  const auto parsed = url::parse(uri);
  if (!parsed) return {};
  if (parsed->scheme == "blob") {
    // The Standard's origin of a blob: URL is that of the URL in its path.
    const auto inner = url::parse(parsed->opaque_path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  return parsed->origin();
}

NavigationVerdict app_navigation_verdict(std::string_view app_url, std::string_view uri, bool user_gesture) {
  const auto parsed = url::parse(uri);
  if (!parsed) return NavigationVerdict::Refuse;
  const std::string origin = app_origin_of(uri);
  if (origin != "null" && origin == app_origin_of(app_url)) return NavigationVerdict::Allow;
  // This machine and its network: refused before anything is sent, with a
  // gesture too (the desktop's browser is no way round).
  if (reaches_local_network(uri)) return NavigationVerdict::Refuse;
  const std::string& scheme = parsed->scheme;
  if (scheme == "http" || scheme == "https") {
    return user_gesture ? NavigationVerdict::OpenInBrowser : NavigationVerdict::Allow;
  }
  // Documents a frame may hold; in the top frame each arrives with a response
  // that app_document_verdict refuses.
  if (scheme == "data" || scheme == "blob" || uri == "about:srcdoc") return NavigationVerdict::Allow;
  return NavigationVerdict::Refuse;
}

NavigationVerdict app_document_verdict(std::string_view app_url, std::string_view uri) {
  const std::string origin = app_origin_of(uri);
  return origin != "null" && !origin.empty() && origin == app_origin_of(app_url) ? NavigationVerdict::Allow
                                                                                 : NavigationVerdict::Refuse;
}

}  // namespace quiltane
