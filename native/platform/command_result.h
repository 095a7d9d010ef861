#pragma once
// The outcome of a native command: a JSON value for the page (a string, or
// null when there is nothing to return) or an error string. No command throws
// across the bridge; every failure is one of these error strings.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace quiltane {

using CommandResult = std::expected<nlohmann::json, std::string>;

inline CommandResult command_error(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace quiltane
