#pragma once
// Who may call native commands: the top-level document of the window `main`,
// loaded from the app scheme. Decided from what the native side knows itself
// (the window, the web view's current URI) plus the per-run secret that only
// the start-of-document script of that document holds.
#include <cstddef>
#include <string>
#include <string_view>

namespace quiltane::bridge {

struct Caller {
  std::string window_label;  // the window whose web view received the call
  std::string document_uri;  // the web view's current top-level URI
  std::string secret;        // what the message carried
};

// True when the URI's scheme is the app scheme and its host "localhost".
bool is_app_document(std::string_view uri);

bool call_allowed(const Caller& caller, std::string_view expected_secret);

// The largest message the bridge reads, in bytes of UTF-8. The largest call
// the page makes is a vision task's local_http: the task's image as a data:
// URL inside the chat request's JSON body, inside the call's JSON. The page
// takes an input of any size; model servers take images up to some 20 MB,
// 27 MB as Base64. 64 MiB is over twice that.
inline constexpr std::size_t kMessageCap = std::size_t{64} * 1024 * 1024;

// What the bridge does with a message before it reads it as JSON.
enum class Screening {
  read,            // it may be parsed
  too_big,         // over kMessageCap: dropped unparsed
  without_secret,  // not starting with the exact {"s":"SECRET" of this run: dropped unparsed
};

// Size first, then the prefix {"s":"SECRET" (the secret compared in constant
// time): every message the start-of-document script builds starts so.
Screening screen_message(std::string_view message, std::string_view secret);

// The rejection texts of dropped messages.
std::string too_big_text(std::size_t bytes);
inline constexpr std::string_view kWithoutSecretText = "Message not allowed by ACL";

// A fresh unguessable secret for one run (hex of 32 random bytes).
std::string new_run_secret();

}  // namespace quiltane::bridge
