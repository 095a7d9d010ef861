#pragma once
#include "shell/command_table.h"

namespace quiltane {

// The program's native commands: local_http with its admission check
// local_admit, and the image-key pair.
bridge::CommandTable product_commands();

}  // namespace quiltane
