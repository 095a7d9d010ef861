/*
 * Builds the header list of a request and checks header values. request_headers only assembles and
 * validates nothing, so its list has to pass first_invalid_header before it is sent.
 * authorization_for yields a value for its authorization parameter, using base64_encode for user
 * information from the URL.
 */
#include "commands/http_headers.h"

#include <cstdint>

#ifndef QUILTANE_VERSION
#error "QUILTANE_VERSION must be defined by the build"
#endif

namespace quiltane::commands::http {

std::string user_agent() { return std::string("orvik-quiltane/") + QUILTANE_VERSION; }

std::string base64_encode(std::string_view bytes) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over the
    // neighbouring bits.
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += alphabet[group >> 6 & 0x3F];
    out += alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "Ma" makes 0x4D6100, read as 19, 22 and 4, which gives
    // "TWE" and one '='.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += alphabet[group >> 18 & 0x3F];
    out += alphabet[group >> 12 & 0x3F];
    out += rest == 2 ? alphabet[group >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Refuses CR and LF, which would end the header line early, and every byte above the tilde; an
    // empty value passes.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string> authorization_for(const url::Url& target, const std::optional<std::string>& auth) {
  if (auth && !auth->empty()) return auth;
  if (target.has_credentials()) return "Basic " + base64_encode(target.username + ":" + target.password);
  return std::nullopt;
}

std::vector<Header> request_headers(const url::Url& target, const std::optional<std::string>& authorization) {
  std::string host = target.hostname();
  // Port 80 is HTTP's default and is left out; port 8080 on "localhost" gives "localhost:8080".
  if (const std::uint16_t port = target.effective_port(); port != 80) host += ":" + std::to_string(port);

  std::vector<Header> headers{
      {"Host", std::move(host)},
      {"User-Agent", user_agent()},
      {"Accept", "*/*"},
      {"Content-Type", "application/json"},
  };
  if (authorization) headers.push_back({"Authorization", *authorization});
  return headers;
}

std::optional<std::string> first_invalid_header(const std::vector<Header>& headers) {
  for (const Header& header : headers) {
    if (!is_valid_header_value(header.value)) return header.name;
  }
  return std::nullopt;
}

}  // namespace quiltane::commands::http
