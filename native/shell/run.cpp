#include "shell/run.h"

#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/app_context.h"
#include "shell/data_dir.h"
#include "shell/main_window.h"
#include "shell/product_commands.h"

namespace quiltane {

namespace {

constexpr int kStartupFailure = 101;

[[noreturn]] void fail_startup(const std::string& report) {
  std::fprintf(stderr, "orvik-quiltane: %s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailure);
}

// GTK takes the options it knows from the command line; anything else is
// left alone and ignored.
void init_gtk(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) {
    const char* display = std::getenv("DISPLAY");
    fail_startup(std::string("Failed to initialize gtk backend!: cannot open display: ") + (display ? display : ""));
  }
}

}  // namespace

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that closed makes a write fail, not the process end

  // The configuration and the page store are compiled in: building the
  // context cannot fail. What can fail at start-up (GTK, the data directory)
  // ends the process with kStartupFailure and a report.
  const AppContext context = build_app_context();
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
