#pragma once
#include <string>
#include <string_view>

namespace quiltane::bridge {

// The name of the script message handler the bridge listens on.
inline constexpr std::string_view kHandlerName = "quiltane";

// The start-of-document script that defines __NATIVE__.core.invoke in the
// app's own top-level document, holding `secret` in a closure.
std::string start_of_document_script(std::string_view secret);

}  // namespace quiltane::bridge
