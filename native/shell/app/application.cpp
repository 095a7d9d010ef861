#include "shell/app/application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/keep_awake.h"
#include "shell/config/data_dir.h"
#include "shell/desktop/desktop_notice.h"
#include "shell/desktop/tray.h"
#include "shell/page/page_control.h"
#include "shell/page/page_crash_rule.h"
#include "shell/views/app_views.h"
#include "shell/window/main_window.h"

namespace quiltane {

namespace {

using namespace std::chrono_literals;

// A command from outside is answered within 2 s; quitting waits up to 5 s
// for an answer in hand, so its limit is longer.
constexpr auto kAnswerLimit = 1800ms;
constexpr auto kQuitLimit = 7000ms;
constexpr int kTrayPauseMinutes = 60;
// WebKit's network process writes the page's local storage to disk in
// batches, a moment after the page's writes, and the 4.1 API has no call to
// flush it: a process that ends at once can lose a value typed just before
// (seen: one of three, with SIGTERM right after typing). Quitting leaves it
// this long after the page's answer (none of eight lost with 300 ms).
constexpr guint kStorageSettleMs = 1000;

// Written in the data directory once the notice about closing the window
// has been shown: it is shown once per installation.
constexpr const char* kBackgroundNoticeMark = "background-notice-shown";

// What the page last reported of the worker (app_state).
struct WorkerState {
  std::string state = "stopped";  // earning, paused, waiting, stopped
  std::string title;
  bool keep = true;     // "Keep earning when the window is closed"
  bool paused = false;  // a pause for a while holds
  bool known = false;   // the page has reported
  std::string doing;    // the state in a few words ("waiting for the coordinator")

  bool running() const { return state != "stopped"; }
};

struct Application {
  const AppContext* context = nullptr;
  const bridge::CommandTable* commands = nullptr;
  GtkApplication* gtk = nullptr;
  WindowOptions options;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;  // none without a session bus
  bool unique = false;         // on the session bus as the one program
  WorkerState worker;
  bool quitting = false;
  // The page's web process stopped: what the tray and --status show until
  // the reloaded page is back (empty while the page runs), and whether the
  // program gave up reloading it.
  std::string page_down;
  bool page_given_up = false;
  bool resume_after_reload = false;  // the worker ran when the page stopped
  std::string page_stop;             // the latest stop's reason
  bool reload_waiting = false;       // a reload is under way
  PageCrashCount page_crashes;
  std::vector<GApplicationCommandLine*> quit_lines;  // --quit callers, answered as the program ends
};

Application* the_app = nullptr;  // the one application of this process (main thread only)

void present(Application& app) {
  if (app.quitting) return;
  gtk_widget_show_all(app.window->window);
  gtk_window_present(GTK_WINDOW(app.window->window));
}

// A program that gave up reloading its page ends with status 1, and so do
// the --quit callers: it stopped earning on its own.
[[noreturn]] void finish_quit(Application& app) {
  const int status = app.page_given_up ? cli::kRefused : cli::kDone;
  for (GApplicationCommandLine* line : app.quit_lines) {
    g_application_command_line_set_exit_status(line, status);
    g_object_unref(line);
  }
  app.quit_lines.clear();
  // The callers' replies leave before the process does.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.gtk))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Commands still running (a model request may take minutes) are not
  // waited for.
  std::_Exit(status);
}

// Quit, from any of its ways: the window goes at once; the page stops the
// worker and has up to 5 s to post an answer in hand and write what waits.
// A page that has not finished loading runs no worker yet and holds nothing
// typed, so it is not waited for.
void begin_quit(Application& app) {
  if (app.quitting) return;
  app.quitting = true;
  gtk_widget_hide(app.window->window);
  const auto settle_then_finish = [&app] {
    g_timeout_add(
        kStorageSettleMs, [](gpointer data) -> gboolean { finish_quit(*static_cast<Application*>(data)); }, &app);
  };
  if (!app.window->control->loaded() || app.page_given_up) {
    settle_then_finish();
    return;
  }
  app.window->control->ask({{"cmd", "quit"}}, kQuitLimit, [settle_then_finish](auto) { settle_then_finish(); });
}

void notify_still_earning(Application& app) {
  if (!app.options.data_dir) return;
  const auto mark = *app.options.data_dir / kBackgroundNoticeMark;
  std::error_code error;
  if (std::filesystem::exists(mark, error)) return;
  std::ofstream(mark) << "The notice that closing the window keeps the program earning was shown.\n";
  // Under an id of its own: the page's news that stands is left as it is.
  const CloseNotice notice = close_notice(app.worker.state, app.worker.doing);
  send_notice(G_APPLICATION(app.gtk), kCloseNoticeId, notice.title, notice.body);
}

// Closing the window: while the worker runs and the box is ticked, the window
// only hides; otherwise the program quits.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  if (app.quitting) return TRUE;
  if (app.worker.keep && app.worker.running()) {
    gtk_widget_hide(window);
    notify_still_earning(app);
    return TRUE;
  }
  begin_quit(app);
  return TRUE;
}

// Prints the page's answer on the caller's terminal and lets the caller go.
void answer_line(GApplicationCommandLine* line, const cli::Request& request,
                 const std::expected<nlohmann::json, std::string>& answer) {
  const cli::Printed printed = answer ? cli::printed_answer(request, *answer)
                                      : cli::Printed{"", "orvik-quiltane: " + answer.error() + "\n", cli::kRefused};
  if (!printed.out.empty()) g_application_command_line_print(line, "%s", printed.out.c_str());
  if (!printed.err.empty()) g_application_command_line_printerr(line, "%s", printed.err.c_str());
  g_application_command_line_set_exit_status(line, printed.status);
}

// Asks the page on a caller's behalf; `then` runs with the answer after it
// is printed (when the caller wants it printed).
void ask_for(Application& app, GApplicationCommandLine* line, const cli::Request& request,
             std::function<void(const std::expected<nlohmann::json, std::string>&)> then = {}) {
  g_object_ref(line);
  app.window->control->ask(cli::page_request(request), kAnswerLimit,
                           [line, request, then = std::move(then)](std::expected<nlohmann::json, std::string> answer) {
                             answer_line(line, request, answer);
                             g_object_unref(line);
                             if (then) then(answer);
                           });
}

bool refused(const std::expected<nlohmann::json, std::string>& answer) {
  return !answer || !answer->is_object() || answer->value("code", 1) != 0;
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  gchar** argv = g_application_command_line_get_arguments(line, nullptr);
  std::vector<std::string> args;
  for (gchar** arg = argv; *arg != nullptr; ++arg) {
    if (arg != argv) args.emplace_back(*arg);
  }
  g_strfreev(argv);
  const auto parsed = cli::parse(args);
  if (!parsed) {
    g_application_command_line_printerr(line, "%s", parsed.error().c_str());
    return cli::kUsage;
  }
  const cli::Request& request = *parsed;
  // This process's own command line: the program has just started.
  const bool first = !g_application_command_line_get_is_remote(line);
  if (first && cli::needs_running_program(request.action)) {
    // Another instance ended between the launch's look and its start.
    g_application_command_line_printerr(line, "%s\n", std::string(cli::kNotRunningText).c_str());
    std::fflush(stderr);
    std::_Exit(cli::kNotRunning);
  }
  // A --quit while quitting joins the quit under way (below); any other
  // request is refused.
  if (app.quitting && request.action != cli::Action::Quit) {
    g_application_command_line_printerr(line, "ORVIK Quiltane is quitting\n");
    return cli::kRefused;
  }
  switch (request.action) {
    case cli::Action::Show:
      present(app);
      return cli::kDone;
    case cli::Action::Background:
      // Started without the window: it shows when the worker will not earn
      // on its own, since a hidden program that does not earn helps nobody.
      if (first) {
        app.window->control->ask(cli::page_request(request), PageControl::kLoadLimit, [&app](auto answer) {
          if (refused(answer) || !answer->value("earns", false)) present(app);
        });
      }
      return cli::kDone;
    case cli::Action::Start:
      ask_for(app, line, request, [&app, first](const auto& answer) {
        if (first && refused(answer)) present(app);
      });
      return cli::kDone;
    case cli::Action::Status:
      // The page is not there to ask while it reloads, nor after the program
      // gave up on it.
      if (!app.page_down.empty()) {
        const nlohmann::json status = {{"state", app.page_given_up ? "stopped" : "waiting"}, {"reason", app.page_down}};
        answer_line(line, request, nlohmann::json{{"code", 0}, {"text", app.page_down}, {"status", status}});
        return cli::kDone;
      }
      ask_for(app, line, request);
      return cli::kDone;
    case cli::Action::Stop:
    case cli::Action::Pause:
    case cli::Action::Resume:
      ask_for(app, line, request);
      return cli::kDone;
    case cli::Action::Quit:
      app.quit_lines.push_back(G_APPLICATION_COMMAND_LINE(g_object_ref(line)));
      begin_quit(app);
      return cli::kDone;
    case cli::Action::Version:
      g_application_command_line_print(line, "%s", cli::version_text(QUILTANE_VERSION).c_str());
      return cli::kDone;
    case cli::Action::Help:
      g_application_command_line_print(line, "%s", cli::help_text().c_str());
      return cli::kDone;
  }
  return cli::kDone;
}

gboolean on_quit_signal(gpointer data) {
  auto& app = *static_cast<Application*>(data);
  // A second signal while quitting: the sender means it.
  if (app.quitting) finish_quit(app);
  begin_quit(app);
  return G_SOURCE_CONTINUE;
}

struct ActionTarget {
  Application* app;
  void (*activate)(Application&);
};

void add_action(Application& app, const char* name, void (*activate)(Application&)) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  auto* target = new ActionTarget{&app, activate};  // lives as long as the program
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     auto* t = static_cast<ActionTarget*>(data);
                     t->activate(*t->app);
                   }),
                   target);
  g_action_map_add_action(G_ACTION_MAP(app.gtk), G_ACTION(action));
  g_object_unref(action);
}

void on_page_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason why, gpointer data);

void on_startup(GApplication*, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  app.window = create_main_window(*app.context, *app.commands, app.options);
  gtk_window_set_application(GTK_WINDOW(app.window->window), app.gtk);
  g_signal_connect(app.window->window, "delete-event", G_CALLBACK(on_delete), &app);

  g_signal_connect(app.window->view, "web-process-terminated", G_CALLBACK(on_page_terminated), &app);

  add_action(app, "quit", begin_quit);
  add_action(app, "show", present);
  const char* quit_keys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app.gtk, "app.quit", quit_keys);

  if (app.unique) {
    // The tray's commands go to the page as the command line's do; a Start
    // it refuses shows the window, where the reason is.
    auto ask = [&app](nlohmann::json request, bool show_refusal) {
      app.window->control->ask(std::move(request), kAnswerLimit, [&app, show_refusal](auto answer) {
        if (show_refusal && refused(answer)) present(app);
      });
    };
    app.tray = std::make_unique<Tray>(TrayActions{
        .show = [&app] { present(app); },
        .start =
            [ask] {
              ask({{"cmd", "start"}}, true);
            },
        .stop =
            [ask] {
              ask({{"cmd", "stop"}}, false);
            },
        .pause_hour =
            [ask] {
              ask({{"cmd", "pause"}, {"minutes", kTrayPauseMinutes}}, false);
            },
        .resume =
            [ask] {
              ask({{"cmd", "resume"}}, false);
            },
        .quit = [&app] { begin_quit(app); },
    });
  }

  // What a session sends at log-out, and Ctrl+C in a terminal.
  g_unix_signal_add(SIGTERM, on_quit_signal, &app);
  g_unix_signal_add(SIGINT, on_quit_signal, &app);
}

TrayLook tray_look(const std::string& state) {
  if (state == "earning") return TrayLook::Earning;
  if (state == "paused") return TrayLook::Paused;
  if (state == "waiting") return TrayLook::Problem;  // held by the model server, the model or the coordinator
  return TrayLook::Stopped;
}

void show_state(Application& app) {
  if (!app.tray) return;
  if (!app.page_down.empty()) {
    app.tray->update({TrayLook::Problem, app.page_down, !app.page_given_up && app.resume_after_reload, false});
    return;
  }
  app.tray->update({tray_look(app.worker.state), app.worker.title, app.worker.running(), app.worker.paused});
}

void apply_state(Application& app, WorkerState state) {
  state.known = true;
  app.worker = std::move(state);
  show_state(app);
}

PageStop page_stop(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return PageStop::Crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return PageStop::OutOfMemory;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return PageStop::EndedByProgram;
  }
  return PageStop::Crashed;
}

// The reloaded page has loaded: one Activity-log line says why it was
// reloaded, and a worker that ran when it stopped starts again.
void page_back(Application& app) {
  app.reload_waiting = false;
  if (app.quitting || app.page_given_up) return;
  const std::string& reason = app.page_stop;
  const bool resume = app.resume_after_reload;
  auto done = [&app](auto) {
    app.page_down.clear();
    app.resume_after_reload = false;
    show_state(app);
  };
  app.window->control->ask({{"cmd", "log"}, {"text", page_reloaded_note(reason, resume)}, {"kind", "in"}},
                           PageControl::kLoadLimit, resume ? PageControl::Answer([](auto) {}) : done);
  if (resume) app.window->control->ask({{"cmd", "start"}, {"keepPause", true}}, PageControl::kLoadLimit, done);
}

// The page's web process stopped: the worker with it. Whatever the page held
// is let go (the inhibitor that kept the computer awake), and the page is
// reloaded, unless it stopped too often; then the window says so.
void on_page_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason why, gpointer data) {
  auto& app = *static_cast<Application*>(data);
  const std::string reason = page_stop_reason(page_stop(why));
  std::fprintf(stderr, "orvik-quiltane: the page stopped: %s\n", reason.c_str());
  std::fflush(stderr);
  awake::release();  // as keep_awake "off"
  // A stop before the reloaded page was back keeps the first one's wish.
  if (app.page_down.empty()) app.resume_after_reload = app.worker.running();
  if (app.quitting) return;
  if (!app.page_crashes.reload_after(PageCrashCount::Clock::now())) {
    app.page_given_up = true;
    app.worker = WorkerState{};  // nothing runs: closing the window quits
    app.page_down = page_given_up_text(reason);
    show_state(app);
    show_page_stopped(*app.window, app.page_down);
    present(app);
    send_notice(G_APPLICATION(app.gtk), kNoticeId, "ORVIK Quiltane stopped earning", app.page_down);
    return;
  }
  app.page_down = page_restarting_text(reason);
  app.page_stop = reason;
  show_state(app);
  if (!app.reload_waiting) {
    app.reload_waiting = true;
    // Once the reloaded page has finished loading (the control's own
    // handler, connected first, has seen it by then).
    struct Reload {
      Application* app;
      gulong handler = 0;
    };
    auto* reload = new Reload{&app};
    reload->handler = g_signal_connect(view, "load-changed",
                                       G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                                         auto* r = static_cast<Reload*>(data);
                                         if (event != WEBKIT_LOAD_FINISHED) return;
                                         g_signal_handler_disconnect(view, r->handler);
                                         Application& app = *r->app;
                                         delete r;
                                         page_back(app);
                                       }),
                                       reload);
  }
  webkit_web_view_reload(view);
}

}  // namespace

void add_app_state_command(bridge::CommandTable& table) {
  using bridge::ArgKind;
  table.add({"app_state",
             {{"state", ArgKind::RequiredString},
              {"title", ArgKind::RequiredString},
              {"keep", ArgKind::RequiredString},
              {"paused", ArgKind::RequiredString},
              {"doing", ArgKind::OptionalString}},
             bridge::Ordering::Serial,
             [](const bridge::DecodedArgs& a) -> CommandResult {
               const std::string& state = *a[0];
               if (state != "earning" && state != "paused" && state != "waiting" && state != "stopped") {
                 return command_error("app_state: unknown state " + state);
               }
               auto* report = new WorkerState{state, *a[1], *a[2] == "true", *a[3] == "true", true, a[4].value_or("")};
               g_main_context_invoke_full(
                   nullptr, G_PRIORITY_DEFAULT,
                   [](gpointer data) -> gboolean {
                     if (the_app != nullptr) apply_state(*the_app, *static_cast<WorkerState*>(data));
                     return G_SOURCE_REMOVE;
                   },
                   report, [](gpointer data) { delete static_cast<WorkerState*>(data); });
               return nullptr;
             }});
}

void add_notify_command(bridge::CommandTable& table) {
  add_notify_command(table, [] {
    if (the_app == nullptr || the_app->gtk == nullptr || !the_app->window) return NoticeTarget{};
    return NoticeTarget{G_APPLICATION(the_app->gtk), GTK_WINDOW(the_app->window->window)};
  });
}

void add_show_app_command(bridge::CommandTable& table) {
  add_show_app_command(table, []() -> AppViews* {
    return the_app != nullptr && the_app->window ? the_app->window->apps.get() : nullptr;
  });
}

int run_application(const AppContext& context, const bridge::CommandTable& commands, GDBusConnection* bus, int argc,
                    char** argv) {
  static Application app;
  app.context = &context;
  app.commands = &commands;
  app.options.data_dir = data_directory(current_home_environment(), context.config->identifier);
  if (app.options.data_dir) {
    if (auto made = ensure_directory(*app.options.data_dir); !made) {
      std::fprintf(stderr, "orvik-quiltane: running the application failed: %s\n", made.error().c_str());
      return 101;
    }
  }
  the_app = &app;
  app.unique = bus != nullptr;
  // Without a session bus the application cannot be unique: it runs on its own.
  app.gtk = gtk_application_new(
      kApplicationId,
      bus != nullptr ? G_APPLICATION_HANDLES_COMMAND_LINE
                     : static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  g_signal_connect(app.gtk, "startup", G_CALLBACK(on_startup), &app);
  g_signal_connect(app.gtk, "command-line", G_CALLBACK(on_command_line), &app);
  return g_application_run(G_APPLICATION(app.gtk), argc, argv);
}

}  // namespace quiltane
