#pragma once
// local_http: one HTTP/1.1 request to a plain-http loopback endpoint on the
// page's behalf. Returns the answer body as a string, or an error string: for
// an answer of status 400 or above, "HTTP <status> <body>" with the body cut
// to kErrorBodyLimit bytes.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/command_result.h"

namespace quiltane::commands {

struct LocalHttpLimits {
  std::chrono::milliseconds overall{240'000};
  std::chrono::milliseconds connect{30'000};
  std::size_t max_body = 10'485'760;
};

// The most of an error answer's body that its rejection text carries, in
// bytes, cut at a character boundary: enough for any server's explanation,
// while a server that answers megabytes of error does not send them through
// the bridge to the page.
inline constexpr std::size_t kErrorBodyLimit = 65'536;

inline constexpr std::string_view kNotLocalhost = "local_http only allows localhost endpoints";

// The admission rule: true when `url` parses, is http and its host is one of
// the loopback hosts. Pure; used for the first URL and for every redirect.
[[nodiscard]] bool admitted(std::string_view url);

[[nodiscard]] CommandResult local_http(const std::string& method, const std::string& url,
                                       const std::optional<std::string>& body, const std::optional<std::string>& auth,
                                       const LocalHttpLimits& limits = {});

}  // namespace quiltane::commands
