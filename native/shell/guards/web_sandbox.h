#pragma once
// WebKit's sandbox for the web processes of a context: each runs under
// bubblewrap with a mount namespace of its own, no network, and only the
// files WebKit and the paths given here bind into it.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quiltane {

// Turns the sandbox on where bubblewrap runs (sandbox_probe.h); call before
// the context's first web process. `read_only` are extra paths the web
// processes read (a web extensions directory). Where bubblewrap cannot run
// the sandbox stays off and the note saying so comes back; it is also written
// on standard error, once per process.
std::optional<std::string> enable_web_sandbox(WebKitWebContext* context,
                                              const std::vector<std::filesystem::path>& read_only);

}  // namespace quiltane
