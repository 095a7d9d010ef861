#pragma once
// What a web app's own view (app_views.h) lets it do: its top frame stays on
// the app's origin, the address the build put in. Pure decisions;
// app_views.cpp applies them to WebKit's policy decisions.
//
// WebKit asks about a navigation before it starts without saying which frame
// it is for, so a navigation to another origin is decided by whether a person
// caused it:
// - with a user gesture (a click, a key), a web address opens in the desktop's
//   browser and nothing loads in the view, whichever frame it was for;
// - without one, it goes ahead, since frames of the app's document navigate as
//   the app likes; bound for the top frame, it is stopped when its response
//   arrives (app_document_verdict), and the app's document stays.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/guards/navigation_rule.h"

namespace quiltane {

// The web apps the window shows in views of their own; None shows the page's
// own view (Earn).
enum class WebApp { None, Ask, Wallet };

// The page's `show_app` call: which app to show, and where the page's app
// area starts (CSS pixels from the top of the page's view).
struct ShowApp {
  WebApp app;
  int top;
};

// Reads `show_app`'s arguments: `app` "ask", "wallet" or "none"; `top` the
// app area's top as whole pixels from 0 to 10000, or nothing for 0. Errors
// are the page-visible texts.
std::expected<ShowApp, std::string> read_show_app(std::string_view app, std::optional<std::string_view> top);

// The origin of `uri` ("http://127.0.0.1:38701"), "null" for an opaque one, or
// empty when `uri` is not a URL. A blob: URL has the origin of the document
// that made it.
std::string app_origin_of(std::string_view uri);

// A navigation in the view of the app at `app_url`, before it starts.
// Refused outright, with a user gesture or without, is one to this machine or
// its local network (local_network_rule.h) other than the app's own origin.
// Refused outright too, in every frame, are the addresses whose documents arrive
// without a response to stop: about: (but about:srcdoc, which only a frame
// can show), file:, addresses that are not URLs, and schemes the view cannot
// show (mailto: and the like).
NavigationVerdict app_navigation_verdict(std::string_view app_url, std::string_view uri, bool user_gesture);

// The main resource of the view's top frame, once its response has arrived:
// only a document of the app's own origin.
NavigationVerdict app_document_verdict(std::string_view app_url, std::string_view uri);

}  // namespace quiltane
