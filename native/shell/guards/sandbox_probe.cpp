#include "shell/guards/sandbox_probe.h"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "platform/utf8.h"

namespace quiltane {

namespace {

constexpr std::size_t kReasonMax = 200;

bool executable(std::string_view path) { return access(std::string(path).c_str(), X_OK) == 0; }

// A line of bubblewrap's as a reason: its first sentence (bubblewrap adds
// where to read more after it), at most kReasonMax bytes.
std::string reason_from(std::string_view line) {
  const auto sentence = line.find(". ");
  if (sentence != std::string_view::npos) line = line.substr(0, sentence);
  if (line.size() <= kReasonMax) return std::string(line);
  return std::string(utf8::cut(line, kReasonMax - std::string_view("…").size())) + "…";
}

// The first non-empty line of bubblewrap's error output, or the exit status.
std::string failure_reason(const char* err, int wait_status) {
  std::string_view text(err != nullptr ? err : "");
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) return reason_from(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (WIFSIGNALED(wait_status)) return "bubblewrap was ended by signal " + std::to_string(WTERMSIG(wait_status));
  return "bubblewrap exited with status " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace

std::vector<std::string> sandbox_probe_command(std::string_view bubblewrap) {
  return {std::string(bubblewrap),
          "--unshare-pid",
          "--unshare-ipc",
          "--unshare-uts",
          "--unshare-net",
          "--die-with-parent",
          "--ro-bind",
          "/",
          "/",
          "--proc",
          "/proc",
          "--dev",
          "/dev",
          "--tmpfs",
          "/tmp",
          "--",
          "true"};
}

SandboxProbe probe_sandbox(std::string_view bubblewrap, std::string_view dbus_proxy) {
  if (!executable(bubblewrap)) return {false, std::string(bubblewrap) + " is not installed"};
  if (!executable(dbus_proxy)) return {false, std::string(dbus_proxy) + " is not installed"};
  const std::vector<std::string> command = sandbox_probe_command(bubblewrap);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  const gboolean spawned =
      g_spawn_sync(nullptr, argv.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_STDOUT_TO_DEV_NULL |
                                            G_SPAWN_STDIN_FROM_DEV_NULL),
                   nullptr, nullptr, nullptr, &err, &wait_status, &error);
  std::unique_ptr<gchar, decltype(&g_free)> err_text(err, g_free);
  if (!spawned) {
    std::string reason = error != nullptr ? error->message : "it could not be started";
    g_clear_error(&error);
    return {false, reason.substr(0, kReasonMax)};
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {true, {}};
  return {false, failure_reason(err, wait_status)};
}

std::string sandbox_off_note(std::string_view reason) {
  return "WebKit's sandbox is off: bubblewrap cannot run here (" + std::string(reason) + ")";
}

}  // namespace quiltane
