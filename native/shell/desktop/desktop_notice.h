#pragma once
// The program's desktop notifications (GNotification): the page's news, each
// replacing the last, and the close notice beside it (ids in notice_text.h);
// a click on one shows the window (the application's `app.show`). The page
// asks for news with the command `notify`, none going out while the window
// has the focus, since the person is looking at it, and takes it back with
// `withdraw_notice`.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "shell/desktop/notice_text.h"
#include "shell/dispatch/command_table.h"

namespace quiltane {

// Sends a notice under `id`, replacing the one of that id that stands.
void send_notice(GApplication* app, const char* id, const std::string& title, const std::string& body);

// Where a notice goes: the application that sends it, and the window whose
// focus holds it back. Either may be null (no notice is sent without an
// application).
struct NoticeTarget {
  GApplication* app = nullptr;
  GtkWindow* window = nullptr;
};

// Adds `notify` (`title`, `body`) to `table`: true when the notice was sent,
// false when the window has the focus or there is no application; and
// `withdraw_notice` (no arguments): the news that stands is taken back, true,
// or false without an application. `target` is asked on the main thread,
// where the notice is sent or withdrawn.
void add_notify_command(bridge::CommandTable& table, std::function<NoticeTarget()> target);

}  // namespace quiltane
