#pragma once
// What the window lets its web view show: the app page in the top frame and
// nothing else. Frames keep their own navigations; a frame's link that asks for
// a new window goes to the desktop's browser, and only when the user clicked
// it. Pure decisions; navigation_guard.cpp applies them to WebKit's policy
// decisions.
#include <string_view>

namespace quiltane {

enum class NavigationVerdict {
  Allow,
  Refuse,
  OpenInBrowser,  // refused in the window, handed to the desktop's default browser
};

// A navigation WebKit asks about before it starts, in any frame. WebKit does
// not say which frame: a frame's own navigations go ahead here, and a document
// bound for the top frame is stopped when it arrives (top_document_verdict).
// Refused outright, in every frame, are the addresses whose documents arrive
// without a response to stop: about: (but about:srcdoc, which only a frame can
// show), file: and addresses that are not URLs at all.
NavigationVerdict navigation_verdict(std::string_view uri);

// The main resource of the top frame, once its response has arrived: only the
// app page may be shown.
NavigationVerdict top_document_verdict(std::string_view uri);

// A request for a new window (a link with a target such as "_blank",
// window.open): never a window of ours; a web address the user clicked opens in
// the desktop's default browser.
NavigationVerdict new_window_verdict(std::string_view uri, bool user_gesture);

}  // namespace quiltane
