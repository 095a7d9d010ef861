#include "shell/guards/navigation_rule.h"

#include <glib.h>

#include <string>

#include "shell/bridge/bridge_access.h"

namespace quiltane {

namespace {

// The URI's scheme in lower case, or empty when it is not a URI.
std::string scheme_of(std::string_view uri) {
  const std::string text(uri);
  const char* scheme = g_uri_peek_scheme(text.c_str());  // interned, lower case
  return scheme != nullptr ? scheme : "";
}

}  // namespace

NavigationVerdict navigation_verdict(std::string_view uri) {
  if (bridge::is_app_document(uri)) return NavigationVerdict::Allow;
  const std::string scheme = scheme_of(uri);
  if (scheme.empty() || scheme == "file") return NavigationVerdict::Refuse;
  // about:srcdoc exists only in frames; every other about: document (about:blank)
  // is made without a response, so the top frame could not be held at it.
  if (scheme == "about" && uri != "about:srcdoc") return NavigationVerdict::Refuse;
  return NavigationVerdict::Allow;
}

NavigationVerdict top_document_verdict(std::string_view uri) {
  return bridge::is_app_document(uri) ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
}

NavigationVerdict new_window_verdict(std::string_view uri, bool user_gesture) {
  const std::string scheme = scheme_of(uri);
  if (user_gesture && (scheme == "http" || scheme == "https")) return NavigationVerdict::OpenInBrowser;
  return NavigationVerdict::Refuse;
}

}  // namespace quiltane
