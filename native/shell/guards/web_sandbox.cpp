/*
 * Lets the probe's result decide between turning a context's sandbox on and returning a note. The
 * result is kept in a static, so later contexts get the same answer without another run.
 */
#include "shell/guards/web_sandbox.h"

#include <cstdio>

#include "shell/guards/sandbox_probe.h"

namespace quiltane {

std::optional<std::string> enable_web_sandbox(WebKitWebContext* context,
                                              const std::vector<std::filesystem::path>& read_only) {
  // One probe per process: bubblewrap's lot does not change while it runs.
  static const SandboxProbe probe = probe_sandbox();
  if (!probe.runs) {
    static const bool said = [] {
      std::fprintf(stderr, "%s\n", sandbox_off_note(probe.reason).c_str());
      return true;
    }();
    (void)said;
    return sandbox_off_note(probe.reason);
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // TRUE makes the path read-only inside the sandbox.
  for (const auto& path : read_only) webkit_web_context_add_path_to_sandbox(context, path.c_str(), TRUE);
  return std::nullopt;
}

}  // namespace quiltane
