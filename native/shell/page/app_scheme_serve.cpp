/*
 * Turns a URI into a relative path, tries that path and its fallbacks in the store, and builds the
 * response from the first file found. The key that matched, not the path asked for, then decides
 * the content type, the UTF-8 step and the policy header.
 */
#include "shell/page/app_scheme_serve.h"

#include <gio/gio.h>

#include <memory>

#include "platform/percent_encode.h"
#include "platform/utf8.h"
#include "shell/config/app_config.h"

namespace quiltane {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "/docs/?x=1" under the app origin gives "docs"; the bare origin gives "index.html", and so does
// a URI that does not start with the origin.
std::string request_path(std::string_view uri) {
  // Cut before decoding, so an escaped %3F or %23 stays part of the path.
  uri = uri.substr(0, uri.find_first_of("?#"));
  const std::string root = std::string(config::kAppOrigin);
  std::string path;
  if (uri.starts_with(root)) path = std::string(uri.substr(root.size()));
  if (ends_with(path, "/")) path.pop_back();
  path = utf8::decode_lossy(url::percent_decode(path));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

struct Found {
  std::string key;
  std::vector<std::uint8_t> bytes;
};

// For "docs" the order is docs, docs.html, docs/index.html, index.html. An unknown path therefore
// gets the index page with status 200, not an error.
std::optional<Found> find_file(const std::string& path, const PageStore& store) {
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const std::string key = PageStore::key_from_path(candidates[i]);
    if (auto bytes = store.look_up(key)) return Found{key, std::move(*bytes)};
    if (i + 1 < std::size(candidates)) {
      g_debug("app scheme: %s not found, trying %s", candidates[i].c_str(), candidates[i + 1].c_str());
    }
  }
  return std::nullopt;
}

}  // namespace

std::string SchemeResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Header names compare without regard to case; the first match wins, and a missing header
    // gives an empty string.
    if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
  }
  return {};
}

std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& content) {
  const std::string name(path);
  gboolean uncertain = FALSE;
  std::unique_ptr<gchar, decltype(&g_free)> type(
      g_content_type_guess(name.c_str(), content.data(), content.size(), &uncertain), &g_free);
  std::unique_ptr<gchar, decltype(&g_free)> mime(g_content_type_get_mime_type(type.get()), &g_free);
  // GLib may know no MIME type for its guess and return null; the generic binary type stands in
  // then.
  if (mime) return mime.get();
  return "application/octet-stream";
}

SchemeResponse serve_app_request(std::string_view uri, const PageStore& store) {
  const std::string origin(config::kAppOrigin);
  const std::string path = request_path(uri);
  auto found = find_file(path, store);
  if (!found) {
    const std::string text = "not found: " + path + "\n";
    return {500,
            {{"Access-Control-Allow-Origin", origin}, {"Content-Type", "text/plain"}},
            std::vector<std::uint8_t>(text.begin(), text.end())};
  }
  // "docs" answered by docs.html is handled as HTML here. The bytes are replaced before the
  // content type is guessed from them.
  if (ends_with(found->key, ".html")) {
    // Served as valid UTF-8: the policy's hashes are of these bytes, which the
    // build step checks are the bytes it hashed.
    const std::string text =
        utf8::decode_lossy(std::string(reinterpret_cast<const char*>(found->bytes.data()), found->bytes.size()));
    found->bytes.assign(text.begin(), text.end());
  }
  SchemeResponse response;
  response.status = 200;
  response.headers = {{"Access-Control-Allow-Origin", origin},
                      {"Content-Type", content_type_for(found->key, found->bytes)}};
  // A file without a policy gets no such header, rather than an empty one.
  if (const auto policy = store.policy_of(found->key); !policy.empty()) {
    response.headers.emplace_back("Content-Security-Policy", std::string(policy));
  }
  // Moved last, as the content type above still reads these bytes.
  response.body = std::move(found->bytes);
  return response;
}

}  // namespace quiltane
