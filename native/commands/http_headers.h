#pragma once
// The request header set of local_http and the checks on header values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

namespace quiltane::commands::http {

struct Header {
  std::string name;
  std::string value;
};

// "orvik-quiltane/<version>".
[[nodiscard]] std::string user_agent();

// Standard Base64 (RFC 4648, section 4) with padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// True when `value` holds only horizontal tabs and the printable ASCII
// characters from the blank to the tilde.
[[nodiscard]] bool is_valid_header_value(std::string_view value);

// The Authorization value for a first request: `auth` when it is given and not
// empty, else Basic credentials from the URL's user information (as it stands
// in the URL, still percent-encoded), else none.
[[nodiscard]] std::optional<std::string> authorization_for(const url::Url& target,
                                                           const std::optional<std::string>& auth);

// Every header the request carries apart from Content-Length, which libcurl
// writes from the body size: Host, User-Agent, Accept, Content-Type and, when
// given, Authorization.
[[nodiscard]] std::vector<Header> request_headers(const url::Url& target,
                                                  const std::optional<std::string>& authorization);

// The name of the first header whose value is not allowed, if any.
[[nodiscard]] std::optional<std::string> first_invalid_header(const std::vector<Header>& headers);

}  // namespace quiltane::commands::http
