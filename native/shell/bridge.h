#pragma once
// The command bridge's WebKit glue: the start-of-document script, the script
// message handler, the access check, running commands off the main thread and
// settling the page's promise on the main thread.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>
#include <string>

#include "shell/command_table.h"

namespace quiltane::bridge {

struct BridgeState;

class Bridge {
 public:
  // Installs the bridge into `manager` (the web view's user content manager)
  // and watches `view` for loads. `table` must outlive the bridge.
  Bridge(WebKitWebView* view, WebKitUserContentManager* manager, const CommandTable& table, std::string window_label);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Large results held for the page to read in pieces, not yet read whole.
  std::size_t held_results() const;

 private:
  std::shared_ptr<BridgeState> state_;
};

}  // namespace quiltane::bridge
