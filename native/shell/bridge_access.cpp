/*
 * Decides whether a call from a web view may reach native commands, and makes the secret such a
 * call must carry. call_allowed checks the secret first, then the window label, then the
 * document's address through is_app_document, and one mismatch refuses the call. new_run_secret
 * supplies a value to compare against.
 */
#include "shell/bridge_access.h"

#include <glib.h>
#include <sys/random.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "shell/app_config.h"

namespace quiltane::bridge {

bool is_app_document(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool ok = scheme != nullptr && host != nullptr && config::kAppScheme == scheme && config::kAppHost == host;
  g_uri_unref(parsed);
  return ok;
}

bool call_allowed(const Caller& caller, std::string_view expected_secret) {
  // An empty expected secret refuses every call, so a caller that sends none cannot match it.
  if (expected_secret.empty() || caller.secret.size() != expected_secret.size()) return false;
  unsigned char diff = 0;  // constant-time comparison
  for (std::size_t i = 0; i < expected_secret.size(); ++i) {
    diff |= static_cast<unsigned char>(caller.secret[i] ^ expected_secret[i]);
  }
  return diff == 0 && caller.window_label == config::app_config().window.label && is_app_document(caller.document_uri);
}

std::string new_run_secret() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked, so each turn requests only what is still
    // unfilled.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) throw std::runtime_error("getrandom failed");
    filled += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

}  // namespace quiltane::bridge
