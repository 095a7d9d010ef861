#include "shell/guards/web_context_guard.h"

#include "shell/guards/download_refusal.h"
#include "shell/guards/web_sandbox.h"

namespace quiltane {

WebContextGuard::WebContextGuard(WebKitWebContext* context, const std::vector<std::filesystem::path>& sandbox_read_only,
                                 std::chrono::milliseconds download_lines) {
  if (const auto note = enable_web_sandbox(context, sandbox_read_only)) log_->write(*note, "er");
  // The context may outlive the window and its log: a download then is still
  // refused, and told to no one.
  refuse_downloads(context, download_lines, [log = std::weak_ptr<PageLog>(log_)](const std::string& line) {
    if (auto alive = log.lock()) alive->write(line, "in");
  });
}

}  // namespace quiltane
