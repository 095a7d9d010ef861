#pragma once
// local_admit: whether local_http would admit a URL, by the very rule that
// local_http applies, so that the page can tell the user before it sends
// anything. Sends nothing itself.
#include <string>

#include "command_result.h"

namespace quiltane::commands {

// Null when local_http admits `url`; otherwise local_http's refusal text.
[[nodiscard]] CommandResult local_admit(const std::string& url);

}  // namespace quiltane::commands
