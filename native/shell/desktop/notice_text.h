#pragma once
// The program's desktop notices as they read: their ids, and the notice sent
// when the window is closed while the worker runs. Pure.
#include <string>

namespace quiltane {

// The page's news (`notify`): "Not earning: …", "Earning again". Each
// replaces the last, and `withdraw_notice` takes the one standing back.
inline constexpr const char* kNoticeId = "news";
// The notice that closing the window left the program running: an id of its
// own, so that it never replaces the page's news with a word of its own.
inline constexpr const char* kCloseNoticeId = "closed";

struct CloseNotice {
  std::string title, body;
};

// The notice sent when the window is closed while the worker runs: `state`
// and `doing` as the page's app_state reported them ("waiting", "waiting for
// the coordinator"). "ORVIK Quiltane is still earning" while earning, "ORVIK
// Quiltane is still running: DOING" otherwise ("…: running" when `doing` is
// empty).
CloseNotice close_notice(const std::string& state, const std::string& doing);

}  // namespace quiltane
