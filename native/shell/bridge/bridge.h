#pragma once
// The command bridge's WebKit glue: the start-of-document script, the script
// message handler, the access check, running commands off the main thread and
// settling the page's promise on the main thread.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>
#include <string>

#include "shell/dispatch/command_table.h"

namespace quiltane::bridge {

struct BridgeState;

// What became of the messages the handler received (see screen_message).
struct MessageCounts {
  std::size_t read = 0;            // parsed as JSON and handled
  std::size_t too_big = 0;         // refused unparsed: over kMessageCap
  std::size_t without_secret = 0;  // refused unparsed: not this run's {"s":"SECRET" prefix
};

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

  // The messages received so far, by what became of them.
  MessageCounts message_counts() const;

 private:
  std::shared_ptr<BridgeState> state_;
};

}  // namespace quiltane::bridge
