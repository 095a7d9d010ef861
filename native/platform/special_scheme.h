#pragma once
// Special schemes and their default ports (URL Standard, "URL miscellaneous").
#include <cstdint>
#include <optional>
#include <string_view>

namespace quiltane::url::detail {

bool is_special_scheme(std::string_view scheme);

// The default port of a special scheme; null for "file" and for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace quiltane::url::detail
