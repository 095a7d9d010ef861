/*
 * Sends a GET or POST to a loopback http URL and follows redirects itself, so that each hop passes
 * the same admission check as the first URL. local_http admits the URL and picks the method, then
 * loops: it sends the request, lets http::redirect_step judge the answer, and finishes through
 * final_result, fails, or builds the next request. One client with one deadline serves the whole
 * chain.
 */
#include "commands/local_http.h"

#include <algorithm>
#include <array>
#include <utility>

#include "commands/http_exchange.h"
#include "commands/http_headers.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace quiltane::commands {
namespace {

// Hosts as the URL parser serializes them.
constexpr std::array<std::string_view, 4> kLoopbackHosts{"127.0.0.1", "localhost", "[::1]", "0.0.0.0"};

bool is_loopback_http(const url::Url& target) {
  return target.scheme == "http" && target.host &&
         std::ranges::find(kLoopbackHosts, *target.host) != kLoopbackHosts.end();
}

// Parses `text` (against `base` when given) and keeps it only when admitted.
std::optional<url::Url> admit(std::string_view text, const url::Url* base = nullptr) {
  std::optional<url::Url> parsed = url::parse(text, base);
  if (!parsed || !is_loopback_http(*parsed)) return std::nullopt;
  return parsed;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::optional<http::Method> method_named(std::string_view name) {
  if (name == "GET") return http::Method::get;
  if (name == "POST") return http::Method::post;
  return std::nullopt;
}

// The status is checked before the body, so a 404 whose body could not be read still reports its
// status, while a 200 with such a body returns the read error.
CommandResult final_result(http::Answer answer) {
  if (answer.status >= 400) {
    // An unreadable or over-long body leaves the body part empty.
    std::string text = "HTTP " + std::to_string(answer.status) + " ";
    if (answer.body) text += utf8::cut(*answer.body, kErrorBodyLimit);
    return command_error(std::move(text));
  }
  if (!answer.body) return command_error(std::move(answer.body.error()));
  return nlohmann::json(std::move(*answer.body));
}

}  // namespace

bool admitted(std::string_view url) { return admit(url).has_value(); }

CommandResult local_http(const std::string& method, const std::string& url, const std::optional<std::string>& body,
                         const std::optional<std::string>& auth, const LocalHttpLimits& limits) {
  std::optional<url::Url> target = admit(url);
  if (!target) return command_error(std::string(kNotLocalhost));

  const std::string upper = ascii_upper(method);
  const std::optional<http::Method> chosen = method_named(upper);
  if (!chosen) return command_error("unsupported method " + upper);

  // The deadline is a point in time fixed once, so a redirect gets no fresh allowance. A connect
  // limit of zero or less becomes 1 ms.
  http::Client client({std::chrono::steady_clock::now() + limits.overall,
                       std::max(limits.connect, std::chrono::milliseconds(1)), limits.max_body});
  if (!client.ready()) {
    return command_error(http::transport_error(*target, "network error", "could not create an HTTP client"));
  }

  // Needs the target intact, so it comes before the line that moves it into the request. The
  // request only points at the caller's body.
  std::optional<std::string> authorization = http::authorization_for(*target, auth);
  http::Request request{std::move(*target), *chosen, body ? &*body : nullptr, std::move(authorization)};

  for (int followed = 0;; ++followed) {
    std::expected<http::Answer, std::string> answer = client.send(request, followed);
    if (!answer) return command_error(std::move(answer.error()));

    switch (http::redirect_step(answer->status, answer->location.has_value(), request.method, followed)) {
      case http::RedirectStep::final_answer:
        return final_result(std::move(*answer));
      case http::RedirectStep::too_many:
        return command_error(
            http::transport_error(request.target, "too many redirects",
                                  "another redirect after " + std::to_string(http::kMaxRedirects) + " in a row"));
      case http::RedirectStep::follow:
        break;
    }

    // Location is resolved against the URL that was requested, and the new
    // URL is admitted before anything is sent to it. A followed request is a
    // GET without body and without Authorization.
    const std::optional<std::string>& location = answer->location;
    std::optional<url::Url> next = location ? admit(*location, &request.target) : std::nullopt;
    if (!next) return command_error(std::string(kNotLocalhost));
    request = http::Request{std::move(*next), http::Method::get, nullptr, std::nullopt};
  }
}

}  // namespace quiltane::commands
