#pragma once
// Which addresses reach this machine or its local network, for the web apps'
// views (app_views.h): loopback (127.0.0.0/8, ::1, localhost and its
// subdomains, 0.0.0.0/8), private (10/8, 172.16/12, 192.168/16), link-local
// (169.254/16, fe80::/10) and unique-local (fc00::/7) addresses, and the IPv6
// forms that carry an IPv4 address or stand for this machine (::/16, which
// holds ::, ::1 and ::ffff:a.b.c.d). Pure: the navigation rule asks
// `reaches_local_network`, and WebKit's content filter gets the same rule as
// content-blocker JSON (`app_network_filter_rules`).
//
// A public name that resolves to a private address is not seen: the rule
// reads addresses, never the resolver's answers.
#include <string>
#include <string_view>
#include <vector>

namespace quiltane {

// `host` as the URL parser serializes it ("127.0.0.1", "[::1]",
// "example.com"): a loopback, private, link-local or unique-local address,
// or localhost or a name below it.
bool is_local_network_host(std::string_view host);

// `uri` parses as a URL whose host is local (is_local_network_host).
bool reaches_local_network(std::string_view uri);

// The url-filter patterns (WebKit's content-blocker regular expressions: no
// alternation, no counted repetition) that match a URL whose host is local,
// as WebKit writes URLs (the host serialized as above). One per range.
const std::vector<std::string>& local_network_url_filters();

// The content-blocker rule list for the view of the app at `app_url`: every
// load of a local address is blocked, except those of the app's own origin
// (tests serve the apps on loopback).
std::string app_network_filter_rules(std::string_view app_url);

}  // namespace quiltane
