#pragma once
// A URL parser that follows the WHATWG URL Standard (https://url.spec.whatwg.org/).
// Pure C++; the only outside dependency is libidn2 for domain-to-ASCII.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiltane::url {

// A parsed URL record, as the Standard's "URL" struct.
struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // serialized host: "example.com", "127.0.0.1", "[::1]", or "" (empty host)
  std::optional<std::uint16_t> port;  // null when absent or the scheme's default
  std::vector<std::string> path;      // path segments (unless opaque_path)
  std::string opaque_path;            // used when has_opaque_path
  bool has_opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool has_credentials() const;

  // Serializers, named after the URL API's getters.
  std::string href() const;                      // the URL serializer
  std::string href_without_credentials() const;  // href with username and password left out
  std::string origin() const;                    // "null" for opaque origins
  std::string protocol() const;                  // scheme + ":"
  std::string hostname() const;                  // serialized host or ""
  std::string host_and_port() const;             // the API's "host" getter
  std::string port_string() const;               // "" or the decimal port
  std::string pathname() const;
  std::string search() const;            // "" or "?" + query
  std::string hash() const;              // "" or "#" + fragment
  std::uint16_t effective_port() const;  // port, else the scheme's default (80 for http), else 0
};

// The basic URL parser with no state override. Returns nothing on failure.
[[nodiscard]] std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace quiltane::url
