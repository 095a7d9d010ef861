/*
 * Sends one HTTP request through libcurl and sorts the outcome into an answer, a body error or a
 * transport error. Client::send validates the headers and the time left, configures the reused
 * easy handle and blocks in curl_easy_perform; meanwhile on_header and on_body record what arrives
 * in a Transfer on its stack, and interpret weighs that record against libcurl's result code. The
 * header callback decides whether a body is wanted, so on_body depends on end_of_headers having
 * run first.
 */
#include "commands/http_exchange.h"

#include <algorithm>
#include <cctype>

#include "commands/http_headers.h"
#include "platform/utf8.h"

namespace quiltane::commands::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the callbacks learn while one answer arrives.
struct Transfer {
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  Method method = Method::get;
  int followed = 0;

  bool status_line_seen = false;
  bool headers_done = false;
  long status = 0;
  std::optional<std::string> location;
  curl_off_t declared_length = -1;

  bool discard_body = false;  // a redirect: its body is never read
  // Tells the deliberate stop in on_body from a real failure, since libcurl reports both through
  // an error code.
  bool body_discarded = false;
  bool too_big = false;
  bool out_of_memory = false;
  std::string body;
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

void end_of_headers(Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {
    // An interim answer; the real one follows on the same connection.
    t.status_line_seen = false;
    t.location.reset();
    return;
  }
  t.status = code;
  // Set before the reserve below: if that throws, on_header flags the memory failure and interpret
  // still reports the status, with the error in the body's place.
  t.headers_done = true;
  // A followed redirect and one too many both lose their body; a 300 with a Location, before the
  // redirect limit is reached, is a final answer and keeps it.
  t.discard_body = redirect_step(code, t.location.has_value(), t.method, t.followed) != RedirectStep::final_answer;

  curl_off_t length = -1;
  if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
    t.declared_length = length;
  }
  if (!t.discard_body && length > 0 && static_cast<std::size_t>(length) <= t.max_body) {
    t.body.reserve(static_cast<std::size_t>(length));
  }
}

// libcurl hands over one whole header line per call, the status line and the closing blank line
// included. A return value other than n aborts the transfer, and no exception may cross libcurl's
// C frames, so failures become a flag and 0.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    const std::string_view line(data, n);
    if (t.headers_done) return n;  // trailers after a chunked body
    if (line.starts_with("HTTP/")) {
      t.status_line_seen = true;
      t.location.reset();
    } else if (trim(line).empty()) {
      end_of_headers(t);
    } else if (starts_with_ignoring_case(line, "location:") && !t.location) {
      // 9 is the length of "location:". The first Location of an answer wins; "Location: /a"
      // yields "/a".
      t.location = std::string(trim(line.substr(9)));
    }
    return n;
  } catch (...) {
    t.out_of_memory = true;
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.discard_body) {
    t.body_discarded = true;
    return 0;  // stops the transfer
  }
  // An unknown length is -1 and would become huge in the cast, so the sign is tested first. A
  // declared excess is refused on the first chunk.
  const bool declared_too_big = t.declared_length > 0 && static_cast<std::size_t>(t.declared_length) > t.max_body;
  // The body never exceeds max_body, so the subtraction cannot wrap: with a limit of 10 and 8
  // bytes held, a chunk of 3 is refused because only 2 fit.
  if (declared_too_big || n > t.max_body - t.body.size()) {
    t.too_big = true;
    return 0;
  }
  try {
    t.body.append(data, n);
  } catch (...) {
    t.out_of_memory = true;
    return 0;
  }
  return n;
}

// libcurl keeps only a pointer to the body, so the string must outlive the transfer. POSTFIELDS
// also turns the request into a POST, and CUSTOMREQUEST then changes just the method word on the
// request line.
void set_method_and_body(EasyOptions& options, const Request& request) {
  const bool post = request.method == Method::post;
  if (request.body != nullptr) {
    // POSTFIELDS writes Content-Length (0 for an empty body) and never chunks.
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()))
        .set(CURLOPT_POSTFIELDS, request.body->data());
    if (!post) options.set(CURLOPT_CUSTOMREQUEST, "GET");
  } else {
    // CURLOPT_POST without fields would read a chunked body from stdin.
    options.set(CURLOPT_HTTPGET, 1L);
    if (post) options.set(CURLOPT_CUSTOMREQUEST, "POST");
  }
}

std::string_view phrase_for(CURLcode rc, const Transfer& t) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "failed to resolve";
    case CURLE_COULDNT_CONNECT:
      return "failed to connect";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      return t.status_line_seen ? "bad header" : "bad status line";
    default:
      return "network error";
  }
}

std::string detail_for(CURLcode rc, const char* error_buffer) {
  std::string detail(trim(error_buffer));
  return detail.empty() ? curl_easy_strerror(rc) : detail;
}

std::string reading_error(const url::Url& target, std::string_view detail) {
  return target.href_without_credentials() + ": failed to read the response body: " + std::string(detail);
}

std::expected<Answer, std::string> interpret(CURLcode rc, Transfer& t, const char* error_buffer,
                                             const url::Url& target) {
  // Without a complete header block there is no answer to give, so the whole exchange fails, even
  // where libcurl returned CURLE_OK.
  if (!t.headers_done) {
    if (t.out_of_memory) return std::unexpected(transport_error(target, "network error", "out of memory"));
    const CURLcode reported = rc == CURLE_OK ? CURLE_WEIRD_SERVER_REPLY : rc;
    return std::unexpected(transport_error(target, phrase_for(reported, t), detail_for(reported, error_buffer)));
  }

  Answer answer{t.status, std::move(t.location), std::string()};
  // The flags are tested before rc, because a stop made by on_body also shows up there as an
  // error; a body dropped on purpose is not reported as one.
  if (t.too_big) {
    answer.body = std::unexpected(target.href_without_credentials() + ": response too big: the body is longer than " +
                                  std::to_string(t.max_body) + " bytes");
  } else if (t.out_of_memory) {
    answer.body = std::unexpected(reading_error(target, "out of memory"));
  } else if (rc != CURLE_OK && !t.body_discarded) {
    answer.body = std::unexpected(reading_error(target, detail_for(rc, error_buffer)));
  } else {
    answer.body = utf8::decode_lossy(std::move(t.body));
  }
  return answer;
}

}  // namespace

RedirectStep redirect_step(long status, bool has_location, Method method, int followed) {
  if (status < 300 || status > 398) return RedirectStep::final_answer;
  // This comes before the Location test: after 4 followed redirects even a 304 without Location
  // gives too_many.
  if (followed >= kMaxRedirects) return RedirectStep::too_many;
  if (!has_location) return RedirectStep::final_answer;
  switch (status) {
    case 301:
    case 302:
    case 303:
      return RedirectStep::follow;
    case 307:
    case 308:
      // 307 and 308 ask for the same method and body again; a POST is not repeated, and its
      // redirect becomes the final answer.
      return method == Method::get ? RedirectStep::follow : RedirectStep::final_answer;
    default:
      return RedirectStep::final_answer;
  }
}

std::string transport_error(const url::Url& target, std::string_view phrase, std::string_view detail) {
  std::string text = target.href_without_credentials();
  text += ": ";
  text += phrase;
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

// Needs ready() to be true, as the handle is used unchecked, and one call at a time, since calls
// on a Client share that handle.
std::expected<Answer, std::string> Client::send(const Request& request, int followed) {
  const url::Url& target = request.target;

  const std::vector<Header> headers = request_headers(target, request.authorization);
  if (const auto invalid = first_invalid_header(headers)) {
    // Names the header, never its value: the value may be a credential.
    return std::unexpected(transport_error(
        target, "bad header", "the " + *invalid + " value holds a character other than tab or printable ASCII"));
  }

  const auto remaining = std::chrono::duration_cast<milliseconds>(limits_.deadline - Clock::now());
  // The cast drops fractions, so less than 1 ms left counts as expired. This also keeps 0 away
  // from CURLOPT_TIMEOUT_MS, where it would mean no limit.
  if (remaining <= milliseconds::zero()) {
    return std::unexpected(transport_error(target, "timed out", "the overall time limit passed"));
  }

  HeaderList header_lines;
  bool listed = true;
  for (const Header& header : headers) listed = listed && header_lines.append(header.name + ": " + header.value);
  // An empty "Expect:" keeps libcurl from sending "Expect: 100-continue" (and
  // waiting for an answer to it) before a large body.
  listed = listed && header_lines.append("Expect:");
  if (!listed) return std::unexpected(transport_error(target, "network error", "out of memory"));

  Transfer transfer;
  transfer.handle = handle_.get();
  transfer.max_body = limits_.max_body;
  transfer.method = request.method;
  transfer.followed = followed;

  // libcurl gets the origin only; the request target is our parser's
  // serialization, sent as it stands. User information never reaches libcurl,
  // which would otherwise add credentials of its own.
  const std::string origin = "http://" + target.host_and_port() + "/";
  const std::string request_target = target.pathname() + target.search();
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The reset drops the previous call's options, among them pointers into its ended stack frame,
  // but keeps open connections for reuse.
  curl_easy_reset(handle_.get());
  EasyOptions options(handle_.get());
  // FOLLOWLOCATION stays off so that a redirect comes back as an answer. The overall timeout
  // includes connecting, so with 1200 ms left a connect limit of 5000 becomes 1200.
  options.set(CURLOPT_ERRORBUFFER, error_buffer)
      .set(CURLOPT_URL, origin.c_str())
      .set(CURLOPT_REQUEST_TARGET, request_target.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http")
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .set(CURLOPT_PROXY, "")
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_HTTPHEADER, header_lines.get())
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()))
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(limits_.connect, remaining).count()))
      .set(CURLOPT_HEADERFUNCTION, &on_header)
      .set(CURLOPT_HEADERDATA, &transfer)
      .set(CURLOPT_WRITEFUNCTION, &on_body)
      .set(CURLOPT_WRITEDATA, &transfer);
  set_method_and_body(options, request);
  if (options.result() != CURLE_OK) {
    return std::unexpected(transport_error(target, "network error", curl_easy_strerror(options.result())));
  }

  const CURLcode rc = curl_easy_perform(handle_.get());
  return interpret(rc, transfer, error_buffer, target);
}

}  // namespace quiltane::commands::http
