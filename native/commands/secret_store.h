#pragma once
// The image key in the desktop's Secret Service (freedesktop Secret Service,
// through libsecret), under a schema of this program's own. Blocking calls:
// the bridge runs them off the main thread.
#include <string>

#include "command_result.h"

namespace quiltane::commands {

// Stores `value` as the secret for the setting `name` in the default
// collection, replacing an earlier one. Null on success.
[[nodiscard]] CommandResult secret_set(const std::string& name, const std::string& value);

// The secret stored for `name`, or null when there is none.
[[nodiscard]] CommandResult secret_get(const std::string& name);

}  // namespace quiltane::commands
