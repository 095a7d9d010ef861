#pragma once
// The image key in the desktop's Secret Service (freedesktop Secret Service,
// through libsecret), under a schema of this program's own. Blocking calls:
// the bridge runs them off the main thread.
//
// Every call settles. Reaching the service (the session bus, the service's
// name, a session with it) must succeed within `reach_limit`, or the call fails
// with an error text: a desktop with no Secret Service, or one whose service
// does not answer, costs the caller a few seconds at most. Once the service has
// answered, the store or lookup itself runs without a limit of ours, since it
// may wait on an unlock prompt for as long as the user takes.
#include <chrono>
#include <string>

#include "command_result.h"

namespace quiltane::commands {

inline constexpr std::chrono::milliseconds kSecretReachLimit{5000};

// Stores `value` as the secret for the setting `name` in the default
// collection, replacing an earlier one. Null on success.
[[nodiscard]] CommandResult secret_set(const std::string& name, const std::string& value,
                                       std::chrono::milliseconds reach_limit = kSecretReachLimit);

// The secret stored for `name`, or null when there is none.
[[nodiscard]] CommandResult secret_get(const std::string& name,
                                       std::chrono::milliseconds reach_limit = kSecretReachLimit);

}  // namespace quiltane::commands
