#pragma once
// One request and its answer over libcurl: the step that local_http repeats
// for every redirect it follows. The easy handle lives as long as the Client,
// so a redirect to the same endpoint may reuse the open connection.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/http_curl.h"
#include "platform/url.h"

namespace quiltane::commands::http {

enum class Method { get, post };

struct Request {
  url::Url target;
  Method method = Method::get;
  const std::string* body = nullptr;  // null: no body and no Content-Length
  std::optional<std::string> authorization;
};

struct Answer {
  long status = 0;
  std::optional<std::string> location;
  // The body decoded as text, or the reading error's text.
  std::expected<std::string, std::string> body;
};

// What an answer means for the call: it ends the call, it is followed, or it
// is one redirect too many.
enum class RedirectStep { final_answer, follow, too_many };
inline constexpr int kMaxRedirects = 4;
[[nodiscard]] RedirectStep redirect_step(long status, bool has_location, Method method, int followed);

// "<url without user information>: <phrase>" and, when there is one, ": <detail>".
[[nodiscard]] std::string transport_error(const url::Url& target, std::string_view phrase,
                                          std::string_view detail = {});

struct ClientLimits {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds connect;
  std::size_t max_body;
};

class Client {
 public:
  explicit Client(const ClientLimits& limits) : handle_(make_easy_handle()), limits_(limits) {}

  [[nodiscard]] bool ready() const noexcept { return handle_ != nullptr; }

  // Sends `request` (after `followed` redirects) and reads its answer. Fails
  // with the transport error text when no usable answer arrived; a body that
  // could not be read is reported inside the Answer.
  [[nodiscard]] std::expected<Answer, std::string> send(const Request& request, int followed);

 private:
  EasyHandle handle_;
  ClientLimits limits_;
};

}  // namespace quiltane::commands::http
