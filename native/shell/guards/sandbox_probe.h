#pragma once
// Whether WebKit's sandbox can run here. WebKitGTK starts each web process,
// and the D-Bus proxy in front of it, through bubblewrap at a path fixed when
// WebKit was built (/usr/bin/bwrap, /usr/bin/xdg-dbus-proxy on Debian); where
// bubblewrap cannot run there (not installed, user namespaces forbidden, a
// container that refuses new namespaces or the mounts) WebKit ends the whole
// program at its first web process. So the program asks first: one run of
// bubblewrap with the namespaces and mounts WebKit asks for. No GTK, no WebKit.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quiltane {

inline constexpr std::string_view kBubblewrapPath = "/usr/bin/bwrap";
inline constexpr std::string_view kDbusProxyPath = "/usr/bin/xdg-dbus-proxy";

struct SandboxProbe {
  bool runs = false;
  std::string reason;  // why not, in a few words, when it does not run
};

// The probe's command line: bubblewrap running `true` in new PID, UTS and
// network namespaces, the ones WebKit asks for (it keeps the IPC namespace;
// tests/page/webkit_bwrap_test.cpp compares them with WebKit's own runs),
// with /proc, /dev and /tmp of its own.
std::vector<std::string> sandbox_probe_command(std::string_view bubblewrap);

// The longest the probe may take; a bubblewrap held up longer (a hung mount,
// a stalled filesystem) is ended, and the sandbox counts as unable to run.
inline constexpr std::chrono::milliseconds kSandboxProbeLimit{5000};

// Runs the probe (a few milliseconds). The reason is "PATH is not installed"
// for a missing program, "bubblewrap did not finish within 5 s" for one over
// `limit` (it is killed, with its process group), or the first sentence of
// bubblewrap's own first line of error (at most 200 bytes).
SandboxProbe probe_sandbox(std::string_view bubblewrap = kBubblewrapPath, std::string_view dbus_proxy = kDbusProxyPath,
                           std::chrono::milliseconds limit = kSandboxProbeLimit);

// "WebKit's sandbox is off: bubblewrap cannot run here (REASON)"
std::string sandbox_off_note(std::string_view reason);

}  // namespace quiltane
