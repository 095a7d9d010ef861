/*
 * Decides which page messages may reach the native commands, and makes the secret this rests on. A
 * message's size and opening bytes are checked before any JSON parsing; after it, the secret is
 * compared again, along with the window label and document URI. No state is kept between calls.
 */
#include "shell/bridge/bridge_access.h"

#include <glib.h>
#include <sys/random.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "shell/config/app_config.h"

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

namespace {

// Equal texts of the same length, compared in a time that depends on the
// length only.
bool same_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool call_allowed(const Caller& caller, std::string_view expected_secret) {
  // Two empty secrets would compare equal, hence the separate test.
  if (expected_secret.empty() || !same_in_constant_time(caller.secret, expected_secret)) return false;
  return caller.window_label == config::app_config().window.label && is_app_document(caller.document_uri);
}

Screening screen_message(std::string_view message, std::string_view secret) {
  if (message.size() > kMessageCap) return Screening::too_big;
  constexpr std::string_view open = R"({"s":")";
  // The length test keeps the index below in range: with a 64-digit secret the closing quote sits
  // at 6 + 64 = 70, so 71 bytes are the minimum.
  if (secret.empty() || message.size() < open.size() + secret.size() + 1 || !message.starts_with(open) ||
      message[open.size() + secret.size()] != '"' ||
      !same_in_constant_time(message.substr(open.size(), secret.size()), secret)) {
    return Screening::without_secret;
  }
  return Screening::read;
}

std::string too_big_text(std::size_t bytes) {
  return "message too big: " + std::to_string(bytes) + " bytes, the bridge reads at most " +
         std::to_string(kMessageCap);
}

std::string new_run_secret() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // May return fewer bytes than asked for; the next turn continues at `filled`.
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
