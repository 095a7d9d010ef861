#pragma once
// The guards of the web context that every view of the window shares:
// WebKit's sandbox on where bubblewrap runs (web_sandbox.h), and every
// download refused (download_refusal.h). What they have to tell the person
// (the sandbox being off, a refused download) goes to the page's Activity log.
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "shell/page/page_log.h"

namespace quiltane {

class WebContextGuard {
 public:
  // Call before the context's first web process. `sandbox_read_only`: extra
  // paths its web processes read. `download_lines`: the least time between
  // two lines about one app's refused downloads.
  WebContextGuard(WebKitWebContext* context, const std::vector<std::filesystem::path>& sandbox_read_only,
                  std::chrono::milliseconds download_lines = std::chrono::minutes(1));

  // The page's control entry, whose Activity log gets the notes, those
  // already made included. It must outlive the guard.
  void log_to(PageControl& page) { log_->attach(page); }

 private:
  std::shared_ptr<PageLog> log_ = std::make_shared<PageLog>();
};

}  // namespace quiltane
