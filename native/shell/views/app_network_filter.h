#pragma once
// WebKit's content filter that keeps a web app's view off this machine and
// its network (local_network_rule.h): every load of a loopback, private,
// link-local or unique-local address other than the app's own origin is
// blocked in the web process before a request is made, whatever asks for it
// (a frame's navigation, an image, a form post, fetch, a WebSocket, a beacon).
//
// The rules are compiled once into a filter store in the data directory,
// under an identifier that names the app and a hash of the rules; a later
// start loads the compiled filter, and a change of the rules (or of the app's
// address) compiles anew and removes the app's older filters.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quiltane {

// The store's directory below the data directory.
inline constexpr std::string_view kFilterStoreDir = "content-filters";

// Gives `done`, on the main thread, the filter for the app `name` at
// `app_url` (a new reference, which `done` must unref), or null and why not.
void load_app_network_filter(const std::filesystem::path& store, std::string_view name, std::string_view app_url,
                             std::function<void(WebKitUserContentFilter*, const std::string& error)> done);

}  // namespace quiltane
