#pragma once
// The earnings request the page sends after each answered task, told apart
// from the earnings timer's: in the substitute coordinator's record, every
// result request of answered tasks run back to back must be followed by an
// earnings request before the next result request. The timer, every 15 s,
// can fill one such gap at most while a few tasks are answered within a
// second or two.
#include <string>
#include <vector>

#include "substitute_coordinator.h"

namespace quiltane::test {

// The bodies of the result requests in `requests` that no earnings request
// follows before the next result request (or, for the last, at all).
inline std::vector<std::string> results_without_an_earnings_poll(const tools::ojson& requests) {
  std::vector<std::string> missing;
  std::string open;  // the result waiting for its poll
  bool waiting = false;
  for (const tools::ojson& r : requests) {
    if (r["method"] == "OPTIONS") continue;
    if (r["path"] == "/v1/worker/result") {
      if (waiting) missing.push_back(open);
      open = r["body"].get<std::string>();
      waiting = true;
    } else if (r["path"] == "/v1/worker/earnings") {
      waiting = false;
    }
  }
  if (waiting) missing.push_back(open);
  return missing;
}

}  // namespace quiltane::test
