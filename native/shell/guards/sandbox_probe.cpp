/*
 * Finds out by a real run whether bubblewrap works: check both programs, spawn one short command,
 * drain its error output against a deadline, reap it, then turn the outcome into a yes or a short
 * reason. The error text decides nothing by itself; only exit status 0 within the limit counts as
 * success, and the text is read just to explain a failure.
 */
#include "shell/guards/sandbox_probe.h"

#include <glib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/utf8.h"

namespace quiltane {

namespace {

constexpr std::size_t kReasonMax = 200;

bool executable(std::string_view path) { return access(std::string(path).c_str(), X_OK) == 0; }

// A line of bubblewrap's as a reason: its first sentence (bubblewrap adds
// where to read more after it), at most kReasonMax bytes.
std::string reason_from(std::string_view line) {
  // The period goes with the rest: "bwrap: no access. See the manual" becomes "bwrap: no access".
  // A period that ends the line stays, as no space follows it.
  const auto sentence = line.find(". ");
  if (sentence != std::string_view::npos) line = line.substr(0, sentence);
  if (line.size() <= kReasonMax) return std::string(line);
  // The ellipsis takes 3 bytes in UTF-8, so the text is cut at 197 to keep the whole within 200.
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

std::string duration_text(std::chrono::milliseconds limit) {
  // 5000 gives "5 s", 1500 gives "1500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::vector<std::string> sandbox_probe_command(std::string_view bubblewrap) {
  return {std::string(bubblewrap),
          "--unshare-pid",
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

SandboxProbe probe_sandbox(std::string_view bubblewrap, std::string_view dbus_proxy, std::chrono::milliseconds limit) {
  if (!executable(bubblewrap)) return {false, std::string(bubblewrap) + " is not installed"};
  // The proxy is only looked for, not run.
  if (!executable(dbus_proxy)) return {false, std::string(dbus_proxy) + " is not installed"};
  const std::vector<std::string> command = sandbox_probe_command(bubblewrap);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  // The pointers lead into the strings of `command`, which must stay unchanged until the spawn has
  // returned.
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  gint err_fd = -1;
  GError* error = nullptr;
  // A process group of its own, so that a probe over its time is ended with
  // whatever it started.
  const gboolean spawned = g_spawn_async_with_pipes(
      nullptr, argv.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_CLOEXEC_PIPES),
      [](gpointer) { setpgid(0, 0); }, nullptr, &pid, nullptr, nullptr, &err_fd, &error);
  if (!spawned) {
    std::string reason = error != nullptr ? error->message : "it could not be started";
    g_clear_error(&error);
    return {false, reason.substr(0, kReasonMax)};
  }

  // Its error output until it closes, within the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string err;
  bool timed_out = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Worked out anew each round, so interruptions and slow output cannot stretch the limit.
    // Stopping at zero also keeps a negative timeout, which means no limit, away from poll.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd ready{err_fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      timed_out = polled == 0;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(err_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file: every holder of the pipe's write end has closed it.
    if (n <= 0) break;
    // Past 64 KiB output is still read but dropped, since a child facing a full pipe would block.
    if (err.size() < 64 * 1024) err.append(buffer, static_cast<std::size_t>(n));
  }
  close(err_fd);
  // The negative pid names the group made by setpgid in the child. This comes before waitpid,
  // which would otherwise wait for the hung child.
  if (timed_out) kill(-pid, SIGKILL);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  g_spawn_close_pid(pid);
  // Tested before the status, which after the kill would only tell of signal 9.
  if (timed_out) return {false, "bubblewrap did not finish within " + duration_text(limit)};
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {true, {}};
  return {false, failure_reason(err.c_str(), wait_status)};
}

std::string sandbox_off_note(std::string_view reason) {
  return "WebKit's sandbox is off: bubblewrap cannot run here (" + std::string(reason) + ")";
}

}  // namespace quiltane
