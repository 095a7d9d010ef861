/*
 * Checks who may call the page-to-program bridge and which raw messages get as far as being read.
 * Each test starts from new_run_secret(); the same value is then expected in the caller, in the
 * opening bytes of a message and in the script given to the page. call_allowed judges a caller's
 * window, address and secret, while screen_message judges a message's size and opening bytes. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include "shell/bridge/bridge_access.h"
#include "shell/bridge/bridge_script.h"

namespace quiltane::bridge {
namespace {

// Window, address and secret must all match. Each refused row spoils exactly one of the three, so
// a check dropped from call_allowed shows up in rows of its own.
TEST(BridgeAccess, OnlyTheAppsTopDocumentWithTheSecret) {
  const std::string secret = new_run_secret();
  struct Case {
    const char* name;
    Caller caller;
    bool allowed;
  } cases[] = {
      {"app page", {"main", "quiltane://localhost", secret}, true},
      {"app page with path and query", {"main", "quiltane://localhost/index.html?x#y", secret}, true},
      {"no secret (a frame posting directly)", {"main", "quiltane://localhost", ""}, false},
      {"wrong secret", {"main", "quiltane://localhost", std::string(secret.size(), 'a')}, false},
      {"secret prefix", {"main", "quiltane://localhost", secret.substr(1)}, false},
      {"top frame navigated to a remote site", {"main", "https://ask.orvik.network/", secret}, false},
      {"loopback site", {"main", "http://127.0.0.1:8080/", secret}, false},
      {"other host of the scheme", {"main", "quiltane://evil/", secret}, false},
      {"look-alike host", {"main", "quiltane://localhost.evil/", secret}, false},
      {"host in user info", {"main", "quiltane://localhost@evil/", secret}, false},
      {"other scheme named alike", {"main", "quiltanex://localhost/", secret}, false},
      {"another window", {"other", "quiltane://localhost", secret}, false},
      {"empty uri", {"main", "", secret}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_allowed(c.caller, secret), c.allowed);
  }
  // Two empty secrets are equal, so a plain comparison would let this caller in; an unset run
  // secret has to refuse everyone.
  EXPECT_FALSE(call_allowed({"main", "quiltane://localhost", ""}, ""));
}

// Only a message that starts with {"s":"SECRET" of this run, and is no larger
// than the cap, is read.
TEST(BridgeAccess, MessagesAreScreenedBeforeTheyAreRead) {
  const std::string secret = new_run_secret();
  const std::string call = R"({"s":")" + secret + R"(","c":"echo","a":{"text":"x"}})";
  std::string wrong_last = secret;
  // Swaps only the last character, and for one that surely differs: a final 'a' becomes 'b',
  // anything else becomes 'a'. Length and all earlier characters stay right, so the comparison has
  // to reach the end.
  wrong_last.back() = wrong_last.back() == 'a' ? 'b' : 'a';
  // Trailing blanks are legal JSON, so the padded call stays well formed at exactly kMessageCap
  // bytes. The call must be shorter than the cap, or the unsigned subtraction wraps.
  const std::string at_cap = call + std::string(kMessageCap - call.size(), ' ');
  struct Case {
    const char* name;
    std::string message;
    // Size is decided first: an oversized message without the secret is too_big, not
    // without_secret.
    Screening screening;
  } cases[] = {
      {"a call of the page", call, Screening::read},
      {"a request for a piece", R"({"s":")" + secret + R"(","p":"1","o":0})", Screening::read},
      {"exactly the cap", at_cap, Screening::read},
      {"a byte over the cap", at_cap + " ", Screening::too_big},
      {"over the cap without the secret", std::string(kMessageCap + 1, 'x'), Screening::too_big},
      {"no secret", R"({"c":"echo","a":{"text":"x"}})", Screening::without_secret},
      {"empty", "", Screening::without_secret},
      {"the secret alone", secret, Screening::without_secret},
      {"a wrong last digit", R"({"s":")" + wrong_last + R"(","c":"echo"})", Screening::without_secret},
      {"the secret with more after it", R"({"s":")" + secret + R"(0","c":"echo"})", Screening::without_secret},
      {"the secret cut short", R"({"s":")" + secret.substr(1) + R"(","c":"echo"})", Screening::without_secret},
      {"blanks in the prefix", R"({ "s":")" + secret + R"(","c":"echo"})", Screening::without_secret},
      {"the secret later in the message", R"({"c":"echo","s":")" + secret + R"("})", Screening::without_secret},
      {"the prefix and nothing after", R"({"s":")" + secret, Screening::without_secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screen_message(c.message, secret), c.screening);
  }
  // This message does start with the prefix an empty secret would give, so the refusal must come
  // from the secret being empty.
  EXPECT_EQ(screen_message(R"({"s":"","c":"echo"})", ""), Screening::without_secret) << "no run secret, no call";
}

TEST(BridgeAccess, SecretsAreFreshAndLong) {
  const std::string a = new_run_secret(), b = new_run_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  // The page can only prove itself if its script carries this run's secret; the script also names
  // the app's origin as a quoted literal.
  const std::string script = start_of_document_script(a);
  EXPECT_NE(script.find(a), std::string::npos);
  EXPECT_NE(script.find("'quiltane://localhost'"), std::string::npos);
}

}  // namespace
}  // namespace quiltane::bridge
