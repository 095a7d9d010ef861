#pragma once
// The program's desktop notifications (GNotification): one at a time, each
// replacing the last, and a click on one shows the window (the application's
// `app.show`). The page asks for them with the command `notify`; none goes out
// while the window has the focus, since the person is looking at it.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "shell/dispatch/command_table.h"

namespace quiltane {

// The one id of the program's notifications: a new one replaces the last.
inline constexpr const char* kNoticeId = "news";

void send_notice(GApplication* app, const std::string& title, const std::string& body);

// Where a notice goes: the application that sends it, and the window whose
// focus holds it back. Either may be null (no notice is sent without an
// application).
struct NoticeTarget {
  GApplication* app = nullptr;
  GtkWindow* window = nullptr;
};

// Adds `notify` (`title`, `body`) to `table`: true when the notice was sent,
// false when the window has the focus or there is no application. `target`
// is asked on the main thread, where the notice is sent.
void add_notify_command(bridge::CommandTable& table, std::function<NoticeTarget()> target);

}  // namespace quiltane
