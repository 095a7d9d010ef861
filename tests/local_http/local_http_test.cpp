// local_http against scripted loopback servers: what goes on the wire, and
// what the page gets back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/local_http.h"
#include "raw_server.h"

namespace {

using namespace std::chrono_literals;
using quiltane::CommandResult;
using quiltane::commands::kNotLocalhost;
using quiltane::commands::local_http;
using quiltane::commands::LocalHttpLimits;
using quiltane::test::http_answer;
using quiltane::test::RawServer;
using quiltane::test::ReceivedRequest;
using quiltane::test::Reply;
using quiltane::test::SilentListener;
using quiltane::test::unused_port;
using Clock = std::chrono::steady_clock;
using HeaderSet = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kMaxBody = 10'485'760;
// For calls that would hang on a listener that never answers if the client
// went wrong: a regression then fails in seconds, not in four minutes.
const LocalHttpLimits kBounded{5'000ms, 5'000ms, kMaxBody};
const std::string kUserAgent = std::string("orvik-quiltane/") + QUILTANE_VERSION;

// What a call gave back, in one comparable value.
struct Outcome {
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};
Outcome ok(std::string text) { return {true, std::move(text)}; }
Outcome failed(std::string text) { return {false, std::move(text)}; }
Outcome outcome_of(const CommandResult& result) {
  return result ? ok(result->get<std::string>()) : failed(result.error());
}
void PrintTo(const Outcome& o, std::ostream* os) { *os << (o.ok ? "ok: \"" : "error: \"") << o.text << '"'; }

Reply answer(std::string bytes, Reply::Then then = Reply::Then::keep_open) {
  return Reply{std::move(bytes), then, false, 0ms};
}

// Replaces "{origin}" with the server's "http://127.0.0.1:PORT" and
// "{localhost}" with "http://localhost:PORT".
std::string expand(std::string text, const RawServer& server) {
  const std::pair<std::string, std::string> names[] = {
      {"{origin}", server.url("")},
      {"{localhost}", "http://localhost:" + std::to_string(server.port())},
  };
  for (const auto& [name, value] : names) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

HeaderSet sorted(HeaderSet headers) {
  std::ranges::sort(headers);
  return headers;
}

bool holds_only(const std::string& text, char c) { return text.find_first_not_of(c) == std::string::npos; }

// ---------------------------------------------------------------------------
// The request on the wire

struct WireCase {
  const char* name;
  std::string method;
  std::string path;      // appended to "http://" + userinfo + "127.0.0.1:PORT"
  std::string userinfo;  // "" or "user:pass@"
  std::optional<std::string> body;
  std::optional<std::string> auth;
  std::string request_line;
  HeaderSet extra_headers;  // beyond Host, User-Agent, Accept and Content-Type
};

TEST(LocalHttpWire, SendsExactlyTheHeaderSet) {
  const std::string two_mib(2 * 1024 * 1024, 'b');
  const WireCase cases[] = {
      {"GET without body", "GET", "/api/tags", "", std::nullopt, std::nullopt, "GET /api/tags HTTP/1.1", {}},
      {"lower-case get", "get", "/", "", std::nullopt, std::nullopt, "GET / HTTP/1.1", {}},
      {"GET with body", "GET", "/x", "", "{}", std::nullopt, "GET /x HTTP/1.1", {{"Content-Length", "2"}}},
      {"POST without body", "POST", "/x", "", std::nullopt, std::nullopt, "POST /x HTTP/1.1", {}},
      {"Post with body",
       "Post",
       "/v1/chat/completions",
       "",
       R"({"a":1})",
       std::nullopt,
       "POST /v1/chat/completions HTTP/1.1",
       {{"Content-Length", "7"}}},
      {"POST with empty body", "POST", "/x", "", "", std::nullopt, "POST /x HTTP/1.1", {{"Content-Length", "0"}}},
      {"auth unchanged",
       "POST",
       "/x",
       "",
       "{}",
       "Bearer none",
       "POST /x HTTP/1.1",
       {{"Content-Length", "2"}, {"Authorization", "Bearer none"}}},
      {"empty auth sends nothing", "GET", "/x", "", std::nullopt, "", "GET /x HTTP/1.1", {}},
      {"auth with a tab",
       "GET",
       "/x",
       "",
       std::nullopt,
       "Bearer\ta b",
       "GET /x HTTP/1.1",
       {{"Authorization", "Bearer\ta b"}}},
      {"2 MiB body",
       "POST",
       "/big",
       "",
       two_mib,
       "Bearer k",
       "POST /big HTTP/1.1",
       {{"Content-Length", "2097152"}, {"Authorization", "Bearer k"}}},
      {"credentials from the URL, still percent-encoded",
       "GET",
       "/x",
       "us%20er:p%40ss@",
       std::nullopt,
       std::nullopt,
       "GET /x HTTP/1.1",
       {{"Authorization", "Basic dXMlMjBlcjpwJTQwc3M="}}},
      {"user name only",
       "GET",
       "/x",
       "ollama@",
       std::nullopt,
       std::nullopt,
       "GET /x HTTP/1.1",
       {{"Authorization", "Basic b2xsYW1hOg=="}}},
      {"auth wins over URL credentials",
       "GET",
       "/x",
       "user:pass@",
       std::nullopt,
       "Bearer t",
       "GET /x HTTP/1.1",
       {{"Authorization", "Bearer t"}}},
      {"path and query as serialized, no fragment",
       "GET",
       "/a/./b/../c d?q=1 2#frag",
       "",
       std::nullopt,
       std::nullopt,
       "GET /a/c%20d?q=1%202 HTTP/1.1",
       {}},
  };

  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    server.script({answer(http_answer(200, "ok"))});
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());

    const auto result = local_http(c.method, "http://" + c.userinfo + authority + c.path, c.body, c.auth);
    EXPECT_EQ(outcome_of(result), ok("ok"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& request = requests.front();
    EXPECT_EQ(request.request_line, c.request_line);
    HeaderSet expected{
        {"Host", authority}, {"User-Agent", kUserAgent}, {"Accept", "*/*"}, {"Content-Type", "application/json"}};
    expected.insert(expected.end(), c.extra_headers.begin(), c.extra_headers.end());
    EXPECT_EQ(sorted(request.headers), sorted(expected));
    EXPECT_TRUE(request.body == c.body.value_or("")) << "body of " << request.body.size() << " bytes";
  }
}

TEST(LocalHttpWire, RefusesMethodsOtherThanGetAndPost) {
  SilentListener listener;
  const std::pair<const char*, const char*> cases[] = {
      {"put", "unsupported method PUT"},       {"HEAD", "unsupported method HEAD"}, {" get", "unsupported method  GET"},
      {"delete", "unsupported method DELETE"}, {"", "unsupported method "},         {"gEt ", "unsupported method GET "},
  };
  for (const auto& [method, error] : cases) {
    SCOPED_TRACE(method);
    EXPECT_EQ(outcome_of(local_http(method, listener.url("/x"), "{}", std::nullopt, kBounded)), failed(error));
  }
  EXPECT_FALSE(listener.contacted());
}

// A header value that would break the request apart, or that is not ASCII,
// stops the call before anything is sent, and the error never repeats it.
TEST(LocalHttpWire, RefusesUnsafeAuthorizationWithoutShowingIt) {
  SilentListener listener;
  const std::string cases[] = {
      "Bearer secret\r\nX-Injected: 1",
      "Bearer secret\n",
      "Bearer secret\r",
      "Bearer s\xC3\xA9"
      "cret",
      std::string("Bearer secret\0", 14),
      "Bearer secret\x7F",
      "Bearer secret\x1B",
  };
  for (const std::string& auth : cases) {
    SCOPED_TRACE(testing::PrintToString(auth));
    const auto result = local_http("POST", listener.url("/x"), "{}", auth, kBounded);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), listener.url("/x") +
                                  ": bad header: the Authorization value holds a character other "
                                  "than tab or printable ASCII");
    EXPECT_EQ(result.error().find("secret"), std::string::npos);
  }
  EXPECT_FALSE(listener.contacted());
}

// ---------------------------------------------------------------------------
// Answers

struct AnswerCase {
  const char* name;
  std::string bytes;
  Reply::Then then;
  Outcome expected;
};

TEST(LocalHttpAnswer, StatusDecidesBetweenBodyAndError) {
  const AnswerCase cases[] = {
      {"200", http_answer(200, "{\"models\":[]}"), Reply::Then::keep_open, ok("{\"models\":[]}")},
      {"204 without body", "HTTP/1.1 204 No Content\r\n\r\n", Reply::Then::keep_open, ok("")},
      {"304 without body", "HTTP/1.1 304 Not Modified\r\n\r\n", Reply::Then::keep_open, ok("")},
      {"300 without Location", http_answer(300, "choices"), Reply::Then::keep_open, ok("choices")},
      {"399 is not a redirect", http_answer(399, "odd", "Location: /elsewhere\r\n"), Reply::Then::keep_open, ok("odd")},
      {"404", http_answer(404, "not found"), Reply::Then::keep_open, failed("HTTP 404 not found")},
      {"500 with empty body", http_answer(500, ""), Reply::Then::keep_open, failed("HTTP 500 ")},
      {"400 body decoded", http_answer(400, "bad \xFF"), Reply::Then::keep_open, failed("HTTP 400 bad \xEF\xBF\xBD")},
      {"invalid UTF-8 replaced", http_answer(200, "a\xFFz\xC3"), Reply::Then::keep_open,
       ok("a\xEF\xBF\xBDz\xEF\xBF\xBD")},
      {"charset ignored", http_answer(200, "caf\xE9", "Content-Type: text/plain; charset=iso-8859-1\r\n"),
       Reply::Then::keep_open, ok("caf\xEF\xBF\xBD")},
      {"close-delimited body", "HTTP/1.1 200 OK\r\n\r\nuntil the end", Reply::Then::close, ok("until the end")},
      {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       Reply::Then::keep_open, ok("hello world")},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Reply::Then::close,
       failed("{origin}/: failed to read the response body: transfer closed with 7 bytes remaining to read")},
      {"broken chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Reply::Then::close,
       failed("{origin}/: failed to read the response body: "
              "Illegal or missing hexadecimal sequence in chunked-encoding")},
      {"error body cut short", "HTTP/1.1 502 Bad\r\nContent-Length: 10\r\n\r\nabc", Reply::Then::close,
       failed("HTTP 502 ")},
      {"HTTP/1.0 answer", "HTTP/1.0 200 OK\r\n\r\nold", Reply::Then::close, ok("old")},
      {"interim 100 first", "HTTP/1.1 100 Continue\r\n\r\n" + http_answer(200, "after"), Reply::Then::keep_open,
       ok("after")},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    server.script({answer(c.bytes, c.then)});
    EXPECT_EQ(outcome_of(local_http("GET", server.url("/"), std::nullopt, std::nullopt)),
              (Outcome{c.expected.ok, expand(c.expected.text, server)}));
  }
}

TEST(LocalHttpAnswer, MalformedAnswersAreTransportErrors) {
  const AnswerCase cases[] = {
      {"no status line", "garbage\r\n\r\n", Reply::Then::close, failed("{origin}/: bad status line")},
      {"wrong protocol name", "HTTX/1.1 200 OK\r\n\r\n", Reply::Then::close, failed("{origin}/: bad status line")},
      {"closed without an answer", "", Reply::Then::close, failed("{origin}/: network error")},
      {"header line without colon", "HTTP/1.1 200 OK\r\nBroken header\r\nContent-Length: 2\r\n\r\nok",
       Reply::Then::close, failed("{origin}/: bad header")},
      {"unreadable Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nok", Reply::Then::close,
       failed("{origin}/: bad header")},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    server.script({answer(c.bytes, c.then)});
    const auto result = local_http("GET", server.url("/"), std::nullopt, std::nullopt);
    ASSERT_FALSE(result.has_value());
    // The phrase is ours; libcurl's detail follows it.
    EXPECT_TRUE(result.error().starts_with(expand(c.expected.text, server) + ": ")) << result.error();
  }
}

enum class Framing { content_length, chunked, close_delimited };

Reply framed(int status, const std::string& body, Framing framing) {
  const std::string status_line = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  switch (framing) {
    case Framing::content_length:
      return answer(http_answer(status, body));
    case Framing::close_delimited:
      return answer(status_line + "\r\n" + body, Reply::Then::close);
    case Framing::chunked: {
      std::string bytes = status_line + "Transfer-Encoding: chunked\r\n\r\n";
      constexpr std::size_t piece = 1 << 20;
      for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::size_t n = std::min(piece, body.size() - at);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        bytes += size_line;
        bytes.append(body, at, n);
        bytes += "\r\n";
      }
      return answer(bytes + "0\r\n\r\n");
    }
  }
  return {};
}

TEST(LocalHttpAnswer, BodyLimitHoldsForEveryFraming) {
  const std::string at_limit(kMaxBody, 'x');
  const std::string over_limit(kMaxBody + 1, 'x');
  const std::pair<const char*, Framing> framings[] = {
      {"Content-Length", Framing::content_length},
      {"chunked", Framing::chunked},
      {"close-delimited", Framing::close_delimited},
  };
  for (const auto& [name, framing] : framings) {
    SCOPED_TRACE(name);
    {
      RawServer server;
      server.script({framed(200, at_limit, framing)});
      const auto result = local_http("GET", server.url("/big"), std::nullopt, std::nullopt);
      ASSERT_TRUE(result.has_value()) << result.error();
      const auto& text = result->get_ref<const std::string&>();
      EXPECT_EQ(text.size(), kMaxBody);
      EXPECT_TRUE(holds_only(text, 'x'));
    }
    {
      RawServer server;
      server.script({framed(200, over_limit, framing)});
      EXPECT_EQ(outcome_of(local_http("GET", server.url("/big"), std::nullopt, std::nullopt)),
                failed(server.url("/big") + ": response too big: the body is longer than 10485760 bytes"));
    }
    {
      RawServer server;
      server.script({framed(500, over_limit, framing)});
      EXPECT_EQ(outcome_of(local_http("GET", server.url("/big"), std::nullopt, std::nullopt)), failed("HTTP 500 "));
    }
  }
}

// An error answer's body reaches the page cut to kErrorBodyLimit bytes, never
// inside a character, whatever its size up to the body limit and however it
// is framed.
TEST(LocalHttpAnswer, ErrorBodiesAreCutAtACharacterBoundary) {
  using quiltane::commands::kErrorBodyLimit;
  ASSERT_EQ(kErrorBodyLimit, 64u * 1024u);
  // `unit` repeated after `prefix` up to `bytes` in all.
  const auto filled = [](std::string prefix, std::string_view unit, std::size_t bytes) {
    while (prefix.size() + unit.size() <= bytes) prefix += unit;
    return prefix;
  };
  const std::string e_acute = "\xC3\xA9";           // 2 bytes
  const std::string grinning = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    const char* name;
    int status;
    std::string body;
    Framing framing;
    std::size_t kept;  // bytes of the body in the rejection text
  } cases[] = {
      {"10 MiB of ASCII", 500, std::string(kMaxBody, 'x'), Framing::content_length, kErrorBodyLimit},
      {"10 MiB chunked", 500, std::string(kMaxBody, 'x'), Framing::chunked, kErrorBodyLimit},
      {"10 MiB until the connection closes", 503, std::string(kMaxBody, 'x'), Framing::close_delimited,
       kErrorBodyLimit},
      {"a 2-byte character across the cut", 500, filled("a", e_acute, kMaxBody), Framing::content_length,
       kErrorBodyLimit - 1},
      {"4-byte characters ending at the cut", 404, filled("", grinning, kMaxBody), Framing::content_length,
       kErrorBodyLimit},
      {"a 4-byte character across the cut", 404, filled("ab", grinning, kMaxBody), Framing::content_length,
       kErrorBodyLimit - 2},
      {"just over the cut", 500, std::string(kErrorBodyLimit + 1, 'y'), Framing::content_length, kErrorBodyLimit},
      {"exactly at the cut", 500, std::string(kErrorBodyLimit, 'z'), Framing::content_length, kErrorBodyLimit},
      {"a short body", 400, "bad request", Framing::content_length, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    server.script({framed(c.status, c.body, c.framing)});
    const auto result = local_http("GET", server.url("/error"), std::nullopt, std::nullopt);
    ASSERT_FALSE(result.has_value());
    const std::string head = "HTTP " + std::to_string(c.status) + " ";
    const std::string& text = result.error();
    ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 40);
    EXPECT_EQ(text.size() - head.size(), c.kept);
    EXPECT_TRUE(text.compare(head.size(), std::string::npos, c.body, 0, c.kept) == 0)
        << "the rejection does not carry the start of the body";
  }
}

// ---------------------------------------------------------------------------
// Redirects

struct RedirectCase {
  const char* name;
  std::string method;
  std::string path;
  std::vector<std::string> answers;  // "{origin}" and "{localhost}" are filled in
  Outcome expected;
  std::vector<std::string> request_lines;
};

std::string redirect(int status, std::string_view location, std::string_view body = "") {
  return http_answer(status, body, "Location: " + std::string(location) + "\r\n");
}

TEST(LocalHttpRedirect, FollowsOnlyWhatTheRulesAllow) {
  const std::string done = http_answer(200, "done");
  const RedirectCase cases[] = {
      {"GET 302 to a path", "GET", "/x", {redirect(302, "/y"), done}, ok("done"), {"GET /x", "GET /y"}},
      {"POST 301 becomes GET", "POST", "/x", {redirect(301, "/y"), done}, ok("done"), {"POST /x", "GET /y"}},
      {"POST 302 becomes GET", "POST", "/x", {redirect(302, "/y"), done}, ok("done"), {"POST /x", "GET /y"}},
      {"POST 303 becomes GET", "POST", "/x", {redirect(303, "/y"), done}, ok("done"), {"POST /x", "GET /y"}},
      {"GET 307 followed", "GET", "/x", {redirect(307, "/y"), done}, ok("done"), {"GET /x", "GET /y"}},
      {"GET 308 followed", "GET", "/x", {redirect(308, "/y"), done}, ok("done"), {"GET /x", "GET /y"}},
      {"POST 307 is the answer", "POST", "/x", {redirect(307, "/y", "kept")}, ok("kept"), {"POST /x"}},
      {"POST 308 is the answer", "POST", "/x", {redirect(308, "/y", "kept")}, ok("kept"), {"POST /x"}},
      {"POST 302 then GET 307",
       "POST",
       "/x",
       {redirect(302, "/y"), redirect(307, "/z"), done},
       ok("done"),
       {"POST /x", "GET /y", "GET /z"}},
      {"300 with Location is the answer", "GET", "/x", {redirect(300, "/y", "choices")}, ok("choices"), {"GET /x"}},
      {"304 with Location is the answer",
       "GET",
       "/x",
       {"HTTP/1.1 304 Not Modified\r\nLocation: /y\r\n\r\n"},
       ok(""),
       {"GET /x"}},
      {"305 is the answer", "GET", "/x", {redirect(305, "/y", "proxy")}, ok("proxy"), {"GET /x"}},
      {"302 without Location is the answer", "GET", "/x", {http_answer(302, "nowhere")}, ok("nowhere"), {"GET /x"}},
      {"lower-case header name, padded value",
       "GET",
       "/x",
       {http_answer(302, "", "location:   /y  \r\n"), done},
       ok("done"),
       {"GET /x", "GET /y"}},
      {"relative reference",
       "GET",
       "/a/b/c",
       {redirect(302, "../z?q=1"), done},
       ok("done"),
       {"GET /a/b/c", "GET /a/z?q=1"}},
      {"fragment-only reference keeps the path",
       "GET",
       "/a/b",
       {redirect(302, "#part"), done},
       ok("done"),
       {"GET /a/b", "GET /a/b"}},
      {"absolute URL to localhost",
       "GET",
       "/x",
       {redirect(302, "{localhost}/y"), done},
       ok("done"),
       {"GET /x", "GET /y"}},
      {"four in a row are followed",
       "GET",
       "/0",
       {redirect(302, "/1"), redirect(301, "/2"), redirect(307, "/3"), redirect(308, "/4"), done},
       ok("done"),
       {"GET /0", "GET /1", "GET /2", "GET /3", "GET /4"}},
      {"a fifth fails",
       "GET",
       "/0",
       {redirect(302, "/1"), redirect(302, "/2"), redirect(302, "/3"), redirect(302, "/4"), redirect(302, "/5"), done},
       failed("{origin}/4: too many redirects: another redirect after 4 in a row"),
       {"GET /0", "GET /1", "GET /2", "GET /3", "GET /4"}},
      {"a fifth fails even when it would not be followed",
       "GET",
       "/0",
       {redirect(302, "/1"), redirect(302, "/2"), redirect(302, "/3"), redirect(302, "/4"), http_answer(300, "")},
       failed("{origin}/4: too many redirects: another redirect after 4 in a row"),
       {"GET /0", "GET /1", "GET /2", "GET /3", "GET /4"}},
      {"https is refused",
       "GET",
       "/x",
       {redirect(302, "https://127.0.0.1/y")},
       failed(std::string(kNotLocalhost)),
       {"GET /x"}},
      {"unparsable Location is refused",
       "GET",
       "/x",
       {redirect(302, "http://[::1")},
       failed(std::string(kNotLocalhost)),
       {"GET /x"}},
  };

  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    std::vector<Reply> script;
    for (const std::string& bytes : c.answers) script.push_back(answer(expand(bytes, server)));
    server.script(std::move(script));

    const auto result = local_http(c.method, server.url(c.path), "{\"q\":1}", "Bearer secret");
    EXPECT_EQ(outcome_of(result), (Outcome{c.expected.ok, expand(c.expected.text, server)}));

    const auto requests = server.requests();
    std::vector<std::string> lines;
    for (const ReceivedRequest& request : requests) lines.push_back(request.request_line);
    std::vector<std::string> expected_lines;
    for (const std::string& line : c.request_lines) expected_lines.push_back(line + " HTTP/1.1");
    EXPECT_EQ(lines, expected_lines);

    // Followed requests carry no body, no Content-Length and no Authorization.
    for (std::size_t i = 1; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].request_line);
      EXPECT_EQ(requests[i].body, "");
      EXPECT_EQ(requests[i].header("Content-Length"), std::nullopt);
      EXPECT_EQ(requests[i].header("Authorization"), std::nullopt);
      EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    }
  }
}

TEST(LocalHttpRedirect, HostHeaderFollowsTheNewLocation) {
  RawServer server;
  server.script({answer(redirect(302, "http://localhost:" + std::to_string(server.port()) + "/y")),
                 answer(http_answer(200, "done"))});
  EXPECT_EQ(outcome_of(local_http("GET", server.url("/x"), std::nullopt, std::nullopt)), ok("done"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[1].header("Host"), "localhost:" + std::to_string(server.port()));
}

TEST(LocalHttpRedirect, RefusedLocationIsNeverContacted) {
  SilentListener elsewhere("127.0.0.2");
  RawServer server;
  server.script({answer(redirect(302, elsewhere.url("/steal")))});
  EXPECT_EQ(outcome_of(local_http("POST", server.url("/x"), "{}", "Bearer secret", kBounded)),
            failed(std::string(kNotLocalhost)));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.contacted());
}

// ---------------------------------------------------------------------------
// Connections

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LocalHttpConnection, IgnoresProxySettings) {
  SilentListener proxy;
  const std::string proxy_url = proxy.url("");
  const ScopedEnv vars[] = {{"http_proxy", proxy_url},       {"HTTP_PROXY", proxy_url},
                            {"all_proxy", proxy_url},        {"ALL_PROXY", proxy_url},
                            {"no_proxy", "example.invalid"}, {"NO_PROXY", "example.invalid"}};
  RawServer server;
  server.script({answer(http_answer(200, "direct")), answer(http_answer(200, "direct"))});
  EXPECT_EQ(outcome_of(local_http("GET", server.url("/"), std::nullopt, std::nullopt, kBounded)), ok("direct"));
  EXPECT_EQ(outcome_of(local_http("GET", "http://localhost:" + std::to_string(server.port()) + "/", std::nullopt,
                                  std::nullopt, kBounded)),
            ok("direct"));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_FALSE(proxy.contacted());
}

TEST(LocalHttpConnection, ReachesEveryLoopbackSpelling) {
  struct Case {
    const char* name;
    const char* bind;
    std::string host;  // as written in the URL
  };
  const Case cases[] = {
      {"localhost, only 127.0.0.1 listening", "127.0.0.1", "localhost"},
      {"localhost, only ::1 listening", "::1", "localhost"},
      {"[::1]", "::1", "[::1]"},
      {"0.0.0.0", "127.0.0.1", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For "only ::1 listening" the same port must be free on 127.0.0.1; a
    // fresh ephemeral port on ::1 almost always is, and a clash would show as
    // a connection the server never sees.
    RawServer server(c.bind);
    server.script({answer(http_answer(200, "here"))});
    const std::string authority = c.host + ":" + std::to_string(server.port());
    EXPECT_EQ(outcome_of(local_http("GET", "http://" + authority + "/", std::nullopt, std::nullopt)), ok("here"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Host"), authority);
  }
}

TEST(LocalHttpConnection, NothingListeningFailsAtOnce) {
  const std::uint16_t port = unused_port();
  const std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/api/tags";
  const auto start = Clock::now();
  const auto result = local_http("GET", url, std::nullopt, std::nullopt);
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(result.has_value());
  const std::string shown = "http://127.0.0.1:" + std::to_string(port) + "/api/tags: failed to connect: ";
  EXPECT_TRUE(result.error().starts_with(shown)) << result.error();
  EXPECT_EQ(result.error().find("hunter2"), std::string::npos);
  EXPECT_EQ(result.error().find("user"), std::string::npos);
}

TEST(LocalHttpConnection, ServerClosingDuringALargeUploadIsAnError) {
  RawServer server;
  server.script({Reply{"", Reply::Then::close, true, 0ms}});
  const std::string twenty_mib(20 * 1024 * 1024, 'u');
  const auto result = local_http("POST", server.url("/upload"), twenty_mib, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with(server.url("/upload") + ": network error: ")) << result.error();
}

// ---------------------------------------------------------------------------
// Time limits (shortened; the production limits are 240 s and 30 s)

struct TimeoutCase {
  const char* name;
  std::vector<Reply> replies;
  std::string expected_prefix;  // "{origin}" is filled in
};

TEST(LocalHttpTimeout, OverallLimitCoversTheWholeCall) {
  const LocalHttpLimits limits{1000ms, 1000ms, kMaxBody};
  const TimeoutCase cases[] = {
      {"accepts and never answers", {Reply{"", Reply::Then::stall, false, 0ms}}, "{origin}/slow: timed out: "},
      {"stalls in the middle of the body",
       {Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", Reply::Then::stall, false, 0ms}},
       "{origin}/slow: failed to read the response body: "},
      {"stalls in the middle of an error body",
       {Reply{"HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\nabc", Reply::Then::stall, false, 0ms}},
       "HTTP 500 "},
      {"redirects do not restart the clock",
       {Reply{redirect(302, "/next"), Reply::Then::keep_open, false, 600ms},
        Reply{http_answer(200, "late"), Reply::Then::keep_open, false, 600ms}},
       "{origin}/next: timed out: "},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    server.script(c.replies);
    const auto start = Clock::now();
    const auto result = local_http("GET", server.url("/slow"), std::nullopt, std::nullopt, limits);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 3s);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(expand(c.expected_prefix, server))) << result.error();
  }
}

// A listener whose accept queue is full drops new connection attempts, which
// then hang in the handshake until the connect limit ends them.
TEST(LocalHttpTimeout, ConnectLimitEndsAHangingAttempt) {
  SilentListener listener("127.0.0.1", 0);
  const std::uint16_t port = listener.port();
  // Fill the accept queue with connections that are never accepted.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }

  const LocalHttpLimits limits{10'000ms, 300ms, kMaxBody};
  const auto start = Clock::now();
  const auto result = local_http("GET", listener.url("/"), std::nullopt, std::nullopt, limits);
  const auto elapsed = Clock::now() - start;
  for (const int fd : fillers) ::close(fd);

  EXPECT_LT(elapsed, 3s);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with(listener.url("/") + ": timed out: ")) << result.error();
}

}  // namespace

namespace {

// The limits every real model call runs under (the program's command table
// passes none of its own): a local model may take minutes over one answer,
// and a connection has half a minute to open. A few seconds here would pass
// every other test, each of which sets its own short limits, and fail every
// real model call.
TEST(LocalHttpTimeout, ProductionLimitsAreTheDefaults) {
  const LocalHttpLimits defaults;
  EXPECT_EQ(defaults.overall, 240'000ms);
  EXPECT_EQ(defaults.connect, 30'000ms);
  EXPECT_EQ(defaults.max_body, 10'485'760u);
}

}  // namespace
