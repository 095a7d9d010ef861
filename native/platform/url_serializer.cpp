// The URL serializer, the origin of a URL and the URL API's getters
// (https://url.spec.whatwg.org/#url-serializing, #origin, #api).
#include <string>

#include "platform/special_scheme.h"
#include "platform/url.h"

namespace quiltane::url {

namespace {

// https://url.spec.whatwg.org/#concept-url-serializer, with the option of leaving out the
// username and password.
std::string serialize(const Url& url, bool include_credentials) {
  // 1. Let output be url's scheme and ":" concatenated.
  std::string output = url.scheme + ":";
  if (url.host) {
    // 2. With a host: "//", the credentials and "@", the host, and ":" and the port.
    output += "//";
    if (include_credentials && url.has_credentials()) {
      output += url.username;
      if (!url.password.empty()) output += ":" + url.password;
      output += "@";
    }
    output += *url.host;
    if (url.port) output += ":" + std::to_string(*url.port);
  } else if (!url.has_opaque_path && url.path.size() > 1 && url.path[0].empty()) {
    // 3. Without a host, a path that starts with an empty segment gets "/." in front, so that
    // it is not read back as a host.
    output += "/.";
  }
  // 4. Append the result of URL path serializing url.
  output += url.pathname();
  // 5. "?" and the query.
  if (url.query) output += "?" + *url.query;
  // 6. "#" and the fragment.
  if (url.fragment) output += "#" + *url.fragment;
  return output;
}

}  // namespace

bool Url::is_special() const { return detail::is_special_scheme(scheme); }

bool Url::has_credentials() const { return !username.empty() || !password.empty(); }

std::string Url::href() const { return serialize(*this, true); }

std::string Url::href_without_credentials() const { return serialize(*this, false); }

// https://url.spec.whatwg.org/#concept-url-origin, serialized as the HTML Standard's
// "serialization of an origin": scheme "://" host [":" port], or "null" for an opaque origin.
std::string Url::origin() const {
  if (scheme == "blob") {
    // The origin of the URL that the path holds, when that is an http, https or file URL.
    const auto path_url = parse(pathname());
    if (path_url && (path_url->scheme == "http" || path_url->scheme == "https" || path_url->scheme == "file")) {
      return path_url->origin();
    }
    return "null";
  }
  if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") {
    std::string output = scheme + "://" + host.value_or("");
    if (port) output += ":" + std::to_string(*port);
    return output;
  }
  // "file" is left as an exercise to the reader; it and every other scheme get an opaque origin.
  return "null";
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::host_and_port() const {
  if (!host) return "";
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::port_string() const { return port ? std::to_string(*port) : ""; }

// https://url.spec.whatwg.org/#url-path-serializer
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string output;
  for (const auto& segment : path) {
    output += "/";
    output += segment;
  }
  return output;
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  return detail::default_port(scheme).value_or(0);
}

}  // namespace quiltane::url
