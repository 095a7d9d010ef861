#pragma once
// Answering a request on the app scheme from the page store. A pure function of
// (URI, store): no GTK, no WebKit, so it is tested directly.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shell/page/page_store.h"

namespace quiltane {

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::vector<std::uint8_t> body;

  std::string header(std::string_view name) const;
};

// Never fails outright: every outcome is a response (200 with a stored file,
// or 500 with a plain-text body when not even index.html is found).
SchemeResponse serve_app_request(std::string_view uri, const PageStore& store);

// The content type of `content` requested as `path`: decided by the leading
// bytes where they decide, else by the path's extension.
std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& content);

}  // namespace quiltane
