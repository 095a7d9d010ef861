#pragma once
// The running program: one GtkApplication per person (unique on the session
// bus), its window, and what reaches the worker from outside the window: the
// command lines of later launches, the tray, Ctrl+Q and the signals a session
// sends at log-out. The window may be hidden while the worker earns; quitting
// always asks the page first, so an answer in hand is still posted.
#include <gio/gio.h>

#include "shell/config/command_line.h"
#include "shell/dispatch/command_table.h"
#include "shell/window/app_context.h"

namespace quiltane {

// The application id, its name on the session bus.
inline constexpr const char* kApplicationId = "network.orvik.quiltane";

// Adds `app_state`, the page's report of the worker's state to the program
// (its state, the tray's title, the "keep earning" box, a pause for a while),
// to `table`. Its calls reach the running application on the main thread.
void add_app_state_command(bridge::CommandTable& table);

// Adds `notify` (desktop_notice.h), sent by the running application and held
// back while its window has the focus.
void add_notify_command(bridge::CommandTable& table);

// Adds `show_app` (app_views.h): the page's choice of the Ask or Wallet view,
// or its own, applied to the running application's window.
void add_show_app_command(bridge::CommandTable& table);

// Runs the program as the first instance, or hands the command line to the
// one that runs (`bus`: the session bus, or null when there is none). Returns
// the exit status.
int run_application(const AppContext& context, const bridge::CommandTable& commands, GDBusConnection* bus, int argc,
                    char** argv);

}  // namespace quiltane
