#include "shell/app/run.h"

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/autostart.h"
#include "shell/app/application.h"
#include "shell/app/product_commands.h"
#include "shell/config/command_line.h"
#include "shell/window/app_context.h"

namespace quiltane {

namespace {

constexpr int kStartupFailure = 101;
// How long `--start` waits for the program it started to be there.
constexpr guint kStartedWithinMs = 20000;

[[noreturn]] void fail_startup(const std::string& report) {
  std::fprintf(stderr, "orvik-quiltane: %s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailure);
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// `--start` with no program running: starts one, detached from this
// terminal, that starts earning without its window; this launch then hands
// it `--start` like any later launch and prints its answer. The program is
// started with `--start --background`, which makes it the program itself. False when the
// program ended or did not appear in time.
bool start_program_in_background(GDBusConnection* bus) {
  const auto self = autostart::running_program();
  if (!self) return false;
  const std::string path = self->string();
  gchar* child_argv[] = {const_cast<gchar*>(path.c_str()), const_cast<gchar*>("--start"),
                         const_cast<gchar*>("--background"), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  const auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(
          nullptr, child_argv, nullptr, flags, [](gpointer) { setsid(); }, nullptr, &pid, &error)) {
    std::fprintf(stderr, "orvik-quiltane: could not start the program: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  struct Wait {
    GMainLoop* loop;
    bool there = false;
    bool ended = false;
    bool timed_out = false;
  } wait{g_main_loop_new(nullptr, FALSE)};
  const guint watch = g_bus_watch_name_on_connection(
      bus, kApplicationId, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->there = true;
        g_main_loop_quit(w->loop);
      },
      nullptr, &wait, nullptr);
  const guint child_watch = g_child_watch_add(
      pid,
      [](GPid child, gint, gpointer data) {
        g_spawn_close_pid(child);
        auto* w = static_cast<Wait*>(data);
        w->ended = true;
        g_main_loop_quit(w->loop);
      },
      &wait);
  const guint timer = g_timeout_add(
      kStartedWithinMs,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        w->timed_out = true;
        g_main_loop_quit(w->loop);
        return G_SOURCE_REMOVE;
      },
      &wait);
  g_main_loop_run(wait.loop);
  if (!wait.timed_out) g_source_remove(timer);
  if (!wait.ended) g_source_remove(child_watch);  // the program runs on; this launch ends first
  g_bus_unwatch_name(watch);
  g_main_loop_unref(wait.loop);
  if (!wait.there) {
    std::fprintf(stderr, "orvik-quiltane: the program %s\n", wait.ended ? "ended as it started" : "did not start");
  }
  return wait.there;
}

}  // namespace

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that closed makes a write fail, not the process end

  // The configuration and the page store are compiled in: building the
  // context cannot fail.
  const AppContext context = build_app_context();

  // GTK's own options (--display and the like) are taken out first; the
  // display is opened only by the instance that shows a window.
  gtk_parse_args(&argc, &argv);
  const auto request = cli::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!request) {
    std::fputs(request.error().c_str(), stderr);
    return cli::kUsage;
  }
  if (request->action == cli::Action::Help) {
    std::fputs(cli::help_text().c_str(), stdout);
    return cli::kDone;
  }
  if (request->action == cli::Action::Version) {
    std::fputs(cli::version_text(QUILTANE_VERSION).c_str(), stdout);
    return cli::kDone;
  }

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool running = bus != nullptr && name_has_owner(bus, kApplicationId);
  if (!running && cli::needs_running_program(request->action)) {
    std::fprintf(stderr, "%s\n", std::string(cli::kNotRunningText).c_str());
    return cli::kNotRunning;
  }
  if (!running && request->action == cli::Action::Start && !request->background && bus != nullptr) {
    if (!start_program_in_background(bus)) return cli::kRefused;
    running = true;
  }

  if (!running) {
    if (bus == nullptr) {
      std::fputs("orvik-quiltane: no session bus: running on its own; another launch will not find this one\n", stderr);
    }
    if (!gtk_init_check(&argc, &argv)) {
      const char* display = std::getenv("DISPLAY");
      fail_startup(std::string("Failed to initialize gtk backend!: cannot open display: ") + (display ? display : ""));
    }
    // An autostart entry of an earlier version opens the window at every
    // login; while it is switched on, it is written as this version writes it.
    if (auto renewed = commands::autostart_renew(); !renewed) {
      std::fprintf(stderr, "orvik-quiltane: autostart: %s\n", renewed.error().c_str());
    }
  }

  static bridge::CommandTable commands = product_commands();
  add_app_state_command(commands);
  add_notify_command(commands);
  add_show_app_command(commands);
  const int status = run_application(context, commands, bus, argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace quiltane
