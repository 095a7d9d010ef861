#pragma once
#include "shell/command_table.h"

namespace quiltane {

// The program's native commands: local_http with its admission check
// local_admit, the image-key pair, the autostart pair and power_state.
bridge::CommandTable product_commands();

}  // namespace quiltane
