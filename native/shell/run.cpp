#include "shell/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "shell/app_context.h"
#include "shell/data_dir.h"
#include "shell/main_window.h"
#include "shell/product_commands.h"

namespace quiltane {

namespace {

constexpr int kStartupFailure = 101;
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

[[noreturn]] void fail_startup(const std::string& report) {
  std::fprintf(stderr, "orvik-quiltane: %s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailure);
}

struct ContextBuild {
  std::optional<AppContext> context;
  std::string failure;
};

void* build_context_thread(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  pthread_setname_np(pthread_self(), "app-context-gen");
  try {
    build->context = build_app_context();
  } catch (const std::exception& e) {
    build->failure = e.what();
  } catch (...) {
    build->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack
// and waits for it.
AppContext build_context_on_thread() {
  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, build_context_thread, &build);
  pthread_attr_destroy(&attr);
  if (err != 0) fail_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  pthread_join(thread, nullptr);
  if (!build.context) {
    fail_startup(build.failure + "\nthe generated application context failed during its creation");
  }
  return *build.context;
}

// GTK takes the options it knows from the command line; anything else is
// left alone and ignored.
void init_gtk(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) {
    const char* display = std::getenv("DISPLAY");
    fail_startup(std::string("Failed to initialize gtk backend!: cannot open display: ") +
                 (display ? display : ""));
  }
}

// Runs once after the window is built and before the main loop: this program
// keeps no state, menus or tray icons of its own, so there is nothing to do.
bool setup_hook() { return true; }

}  // namespace

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that closed makes a write fail, not the process end

  const AppContext context = build_context_on_thread();
  init_gtk(&argc, &argv);

  WindowOptions options;
  options.data_dir = data_directory(current_home_environment(), context.config->identifier);
  if (options.data_dir) {
    if (auto made = ensure_directory(*options.data_dir); !made) {
      fail_startup("running the application failed: " + made.error());
    }
  }

  static const bridge::CommandTable commands = product_commands();
  auto window = create_main_window(context, commands, options);
  g_signal_connect(window->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (!setup_hook()) fail_startup("running the application failed: setup failed");
  gtk_widget_show_all(window->window);
  gtk_main();

  // The window is gone. Commands still running (a model request may take up to
  // 240 s) are not waited for: leave at once.
  static_cast<void>(window.release());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace quiltane
