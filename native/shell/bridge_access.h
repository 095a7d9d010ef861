#pragma once
// Who may call native commands: the top-level document of the window `main`,
// loaded from the app scheme. Decided from what the native side knows itself
// (the window, the web view's current URI) plus the per-run secret that only
// the start-of-document script of that document holds.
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

// A fresh unguessable secret for one run (hex of 32 random bytes).
std::string new_run_secret();

}  // namespace quiltane::bridge
