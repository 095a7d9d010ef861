#pragma once
#include <chrono>

#include "commands/secret_store.h"
#include "shell/dispatch/command_table.h"

namespace quiltane {

// The program's native commands: local_http with its admission check
// local_admit, the image-key pair, the autostart pair and power_state. The
// image-key commands give up on a Secret Service that has not answered within
// `secret_reach_limit` (tests shorten it).
bridge::CommandTable product_commands(std::chrono::milliseconds secret_reach_limit = commands::kSecretReachLimit);

}  // namespace quiltane
