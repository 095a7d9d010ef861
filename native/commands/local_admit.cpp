/*
 * Answers with the verdict of admitted(); a refusal is an ordinary string value, not a command
 * error.
 */
#include "local_admit.h"

#include "local_http.h"

namespace quiltane::commands {

CommandResult local_admit(const std::string& url) {
  if (admitted(url)) return nlohmann::json(nullptr);
  return nlohmann::json(std::string(kNotLocalhost));
}

}  // namespace quiltane::commands
