/*
 * Scans an assembled page for its inline scripts and styles and turns their texts into a
 * Content-Security-Policy value. policy_for drives the work: it checks the encoding, has
 * inline_texts cut out the text of each element, and passes each text to hash_source. The scan
 * runs on a lower-case copy, while the hashed bytes come from the page itself. origin_of stands
 * apart and reduces a URL to an origin that can serve as policy_for's connect source. No state is
 * shared between calls, and failures come back as messages in std::expected.
 */
#include "shell/page_build/page_policy.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace quiltane::page_policy {

namespace {

// Folds byte by byte, so the result is as long as the input and an index into one is valid in the
// other; inline_texts relies on this when it cuts from the page. The lambda takes unsigned char
// because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The end of the start tag that begins at `at` (the index of its '>'), quoted
// attribute values skipped; npos when the page ends first.
std::size_t start_tag_end(std::string_view page, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at; i < page.size(); ++i) {
    const char c = page[i];
    if (quote != 0) {
      // Only the same kind of quote closes a value, so in title="it's > here" neither the
      // apostrophe nor the '>' counts.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether the start tag (lower case, quoted values included) has an attribute
// named `name`.
bool has_attribute(std::string_view tag, std::string_view name) {
  char quote = 0;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    // The name must follow white space outside quotes, so data-src is not taken for src.
    if (i > 0 && is_space(tag[i - 1]) && tag.substr(i).starts_with(name)) {
      const std::size_t after = i + name.size();
      // The caller's view stops before the '>', so a bare src at the end of a tag is caught by
      // after == tag.size().
      if (after == tag.size() || is_space(tag[after]) || tag[after] == '=' || tag[after] == '>' || tag[after] == '/') {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::expected<InlineTexts, std::string> inline_texts(std::string_view page) {
  const std::string folded = lower(page);
  InlineTexts found;
  std::size_t at = 0;
  while (at < folded.size()) {
    const std::size_t open = folded.find('<', at);
    if (open == std::string::npos) break;
    if (folded.compare(open, 4, "<!--") == 0) {
      const std::size_t end = folded.find("-->", open + 4);
      if (end == std::string::npos) return std::unexpected("a comment is not closed");
      at = end + 3;
      continue;
    }
    std::string_view name;
    for (const std::string_view tag : {std::string_view("script"), std::string_view("style")}) {
      // For a script tag at index 0, after is 7, the character behind the name. Testing it keeps a
      // longer name such as scripts from matching.
      const std::size_t after = open + 1 + tag.size();
      if (folded.compare(open + 1, tag.size(), tag) == 0 && after < folded.size() &&
          (is_space(folded[after]) || folded[after] == '>' || folded[after] == '/')) {
        name = tag;
      }
    }
    if (name.empty()) {
      at = open + 1;
      continue;
    }
    const std::size_t tag_end = start_tag_end(folded, open);
    if (tag_end == std::string::npos) return std::unexpected("a <" + std::string(name) + "> start tag is not closed");
    if (has_attribute(std::string_view(folded).substr(open, tag_end - open), "src")) {
      return std::unexpected("a <script> loads its text from elsewhere (src): the page must carry it inline");
    }
    const std::string close = "</" + std::string(name);
    // Going straight to the end tag keeps a '<' inside the text, as in a<b, from being read as a
    // tag. An element with nothing between its tags gives an empty text, which is still recorded.
    const std::size_t text_end = folded.find(close, tag_end + 1);
    if (text_end == std::string::npos) return std::unexpected("a <" + std::string(name) + "> has no end tag");
    std::string text(page.substr(tag_end + 1, text_end - tag_end - 1));
    if (text.find('\r') != std::string::npos) {
      return std::unexpected("a <" + std::string(name) +
                             "> holds a carriage return, which the parser would change before hashing");
    }
    (name == "script" ? found.scripts : found.styles).push_back(std::move(text));
    at = text_end + close.size();
  }
  return found;
}

std::string hash_source(std::string_view text) {
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free);
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[32];
  // Goes in as the size of the buffer and comes back as the bytes written: 32 for SHA-256, which
  // Base64 turns into 44 characters.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum.get(), digest, &length);
  std::unique_ptr<gchar, decltype(&g_free)> encoded(g_base64_encode(digest, length), &g_free);
  return "'sha256-" + std::string(encoded.get()) + "'";
}

std::expected<std::string, std::string> origin_of(std::string_view url) {
  const std::string text(url);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return std::unexpected("not an absolute URL: " + text);
  const std::string scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const int port = g_uri_get_port(parsed);
  std::string origin;
  if ((scheme == "http" || scheme == "https") && host != nullptr && *host != '\0') {
    const std::string name = host;
    // GLib gives an IPv6 host without its brackets, so a colon in the name means they must be put
    // back: ::1 becomes [::1], and a port can then follow unambiguously.
    origin = scheme + "://" + (name.find(':') != std::string::npos ? "[" + name + "]" : name);
    if (port != -1) origin += ":" + std::to_string(port);
  }
  // host points into parsed, so the reference is dropped only once origin holds its own copy.
  g_uri_unref(parsed);
  if (origin.empty()) return std::unexpected("not an http or https URL with a host: " + text);
  return origin;
}

std::expected<std::string, std::string> policy_for(std::string_view page, std::string_view connect_origin) {
  // The page is served as valid UTF-8, invalid sequences replaced: hashes of
  // other bytes would not match what the web view gets.
  if (g_utf8_validate_len(page.data(), page.size(), nullptr) == FALSE) {
    return std::unexpected("the page is not valid UTF-8");
  }
  auto texts = inline_texts(page);
  if (!texts) return std::unexpected(texts.error());
  // Each directive with at least one source; a kind of element the page lacks
  // is allowed none ('none').
  const auto sources = [](const std::vector<std::string>& of) {
    std::string list;
    for (const auto& text : of) {
      const std::string hash = hash_source(text);
      // Elements with the same text share one hash, which is listed once. Each entry brings its
      // own leading space, which is why the directive names below end without one.
      if (list.find(hash) == std::string::npos) list += " " + hash;
    }
    return list.empty() ? std::string(" 'none'") : list;
  };
  // default-src does not cover base-uri, form-action or frame-ancestors, so each of them is denied
  // by name. connect_origin goes in exactly as given.
  return "default-src 'none'; script-src" + sources(texts->scripts) + "; style-src" + sources(texts->styles) +
         "; connect-src " + std::string(connect_origin) +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace quiltane::page_policy
