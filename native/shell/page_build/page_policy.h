#pragma once
// The page's Content-Security-Policy, computed by the build step from the
// assembled page exactly as it is served: each inline <script> and <style>
// element is allowed by the SHA-256 of its text, and nothing else runs or
// styles the page. Pure (GLib's checksum and Base64 only), so tests call it
// directly.
//
// The policy:
//
//   default-src 'none'; script-src 'sha256-…'…; style-src 'sha256-…'…;
//   connect-src ORIGIN; base-uri 'none'; form-action 'none'; frame-ancestors 'none'
//
// ORIGIN is the coordinator's, the one address the page fetches from.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quiltane::page_policy {

// The text of each inline element of one kind, in page order.
struct InlineTexts {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
};

// Finds every <script> and <style> element of `page` (tag names in any case)
// and gives its text: the bytes between the end of its start tag and its end
// tag. An element with a src attribute, one without its end tag, and a text
// holding a carriage return (the parser would turn CR LF into LF, and the
// hash would no longer be of the bytes served) are errors.
std::expected<InlineTexts, std::string> inline_texts(std::string_view page);

// "'sha256-BASE64'" of `text`, as a CSP source expression.
std::string hash_source(std::string_view text);

// The origin (scheme://host[:port]) of an absolute http or https URL, or an
// error naming the URL.
std::expected<std::string, std::string> origin_of(std::string_view url);

// The policy of `page`, which fetches from `connect_origin` only (a source
// expression: an origin, or 'none'). A page that is not valid UTF-8 is an
// error: it is served with invalid sequences replaced, so its hashes would
// be of other bytes.
std::expected<std::string, std::string> policy_for(std::string_view page, std::string_view connect_origin);

}  // namespace quiltane::page_policy
