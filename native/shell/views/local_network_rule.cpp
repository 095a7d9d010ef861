#include "shell/views/local_network_rule.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/url.h"
#include "shell/views/app_view_rule.h"

namespace quiltane {

namespace {

// The host's start in a URL as WebKit writes it: a scheme, "//", and any
// user information (its "@" and "/" are percent-encoded).
constexpr std::string_view kHostStart = "^[a-z][-+.a-z0-9]*://([^/@]*@)?";
// What follows a host in a URL of a scheme that reaches the network: a port
// or the path.
constexpr std::string_view kHostEnd = "[:/]";
constexpr std::string_view kNumber = "[0-9]+";

std::optional<unsigned> number(std::string_view text, int base) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

bool local_ipv6(std::string_view host) {
  // "[" first group ":" …; the serializer writes the group in lower-case hex
  // without leading zeros, and "::" for a run of zero groups (so an address
  // that starts with one begins "[::").
  const std::string_view inner = host.substr(1, host.size() - 2);
  const auto colon = inner.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view first_text = inner.substr(0, colon);
  const auto first = first_text.empty() ? std::optional<unsigned>(0) : number(first_text, 16);
  if (!first) return false;
  return *first == 0                      // ::/16: ::, ::1, ::ffff:a.b.c.d, ::a.b.c.d
         || (*first & 0xfe00) == 0xfc00   // fc00::/7, unique-local
         || (*first & 0xffc0) == 0xfe80;  // fe80::/10, link-local
}

std::optional<std::array<unsigned, 4>> ipv4(std::string_view host) {
  std::array<unsigned, 4> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto dot = host.find('.');
    if ((dot == std::string_view::npos) != (i == parts.size() - 1)) return std::nullopt;
    const auto part = number(host.substr(0, dot), 10);
    if (!part || *part > 255) return std::nullopt;
    parts[i] = *part;
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
  }
  return parts;
}

bool local_ipv4(const std::array<unsigned, 4>& a) {
  return a[0] == 127 || a[0] == 10 || a[0] == 0 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

std::string pattern(std::string_view host) {
  return std::string(kHostStart) + std::string(host) + std::string(kHostEnd);
}

std::string ipv4_pattern(std::string_view first_two) {
  // "10\." then the other three numbers, or "172\.1[6-9]\." then two.
  std::string p(first_two);
  const auto dots = std::count(first_two.begin(), first_two.end(), '.');
  for (auto i = dots; i < 4; ++i) {
    if (i > dots) p += "\\.";
    p += kNumber;
  }
  return pattern(p);
}

// Escapes the regular expression's special characters.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool is_local_network_host(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return local_ipv6(host);
  if (const auto address = ipv4(host)) return local_ipv4(*address);
  if (host.ends_with('.')) host.remove_suffix(1);  // "localhost." is localhost
  return host == "localhost" || host.ends_with(".localhost");
}

bool reaches_local_network(std::string_view uri) {
  const auto parsed = url::parse(uri);
  return parsed && parsed->host && is_local_network_host(*parsed->host);
}

const std::vector<std::string>& local_network_url_filters() {
  static const std::vector<std::string> filters{
      ipv4_pattern("127\\."),
      ipv4_pattern("10\\."),
      ipv4_pattern("0\\."),
      ipv4_pattern("172\\.1[6-9]\\."),
      ipv4_pattern("172\\.2[0-9]\\."),
      ipv4_pattern("172\\.3[01]\\."),
      ipv4_pattern("192\\.168\\."),
      ipv4_pattern("169\\.254\\."),
      pattern("([^/:@]*\\.)?localhost\\.?"),
      // IPv6: the first group is 0 (written "::…" or "0:…"), fc00 to fdff,
      // or fe80 to febf.
      std::string(kHostStart) + "\\[[0:]:",
      std::string(kHostStart) + "\\[f[cd][0-9a-f][0-9a-f]:",
      std::string(kHostStart) + "\\[fe[89ab][0-9a-f]:",
  };
  return filters;
}

std::string app_network_filter_rules(std::string_view app_url) {
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& filter : local_network_url_filters()) {
    rules.push_back({{"trigger", {{"url-filter", filter}}}, {"action", {{"type", "block"}}}});
  }
  const std::string origin = app_origin_of(app_url);
  if (!origin.empty() && origin != "null") {
    rules.push_back(
        {{"trigger", {{"url-filter", "^" + literal(origin) + "/"}}}, {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return rules.dump();
}

}  // namespace quiltane
