/*
 * Sends and withdraws desktop notifications for the page. Each command handler queues a piece of
 * work on the main loop, where the target is looked up and GTK and GApplication are used, and then
 * waits on a future for the result. The wait is bounded, so the queued work owns all it needs and
 * may finish after the handler has returned.
 */
#include "shell/desktop/desktop_notice.h"

#include <chrono>
#include <future>
#include <memory>
#include <utility>

namespace quiltane {

namespace {

// The main thread answers at once; a main loop that does not within this is
// stuck, and the page hears so.
constexpr auto kMainThreadLimit = std::chrono::seconds(5);

// Shared by the waiting handler and the queued call; whichever finishes last frees it.
struct Request {
  std::string title, body;
  std::function<NoticeTarget()> target;
  std::promise<bool> sent;
};

bool has_focus(GtkWindow* window) {
  // With no window this is false, so a missing window does not hold a notice back.
  return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_is_active(window);
}

}  // namespace

void send_notice(GApplication* app, const char* id, const std::string& title, const std::string& body) {
  GNotification* notice = g_notification_new(title.c_str());
  if (!body.empty()) g_notification_set_body(notice, body.c_str());
  g_notification_set_default_action(notice, "app.show");
  g_application_send_notification(app, id, notice);
  g_object_unref(notice);
}

void add_notify_command(bridge::CommandTable& table, std::function<NoticeTarget()> target) {
  using bridge::ArgKind;
  table.add({"notify",
             {{"title", ArgKind::RequiredString}, {"body", ArgKind::RequiredString}},
             bridge::Ordering::Serial,
             [target](const bridge::DecodedArgs& a) -> CommandResult {
               // The arguments are copied, since `a` is only borrowed for this call and the queued
               // work may run later.
               auto request = std::make_shared<Request>(Request{*a[0], *a[1], target, {}});
               std::future<bool> sent = request->sent.get_future();
               // The null context means the default one, run by the main loop. Should the calling
               // thread already own that context, the function runs at once and the future is
               // ready before the wait.
               g_main_context_invoke_full(
                   nullptr, G_PRIORITY_DEFAULT,
                   [](gpointer data) -> gboolean {
                     auto& r = **static_cast<std::shared_ptr<Request>*>(data);
                     const NoticeTarget to = r.target();
                     // Decided here and not when the command arrived, so the focus is that of the
                     // moment of sending.
                     const bool send = to.app != nullptr && !has_focus(to.window);
                     if (send) send_notice(to.app, kNoticeId, r.title, r.body);
                     r.sent.set_value(send);
                     return G_SOURCE_REMOVE;
                   },
                   new std::shared_ptr<Request>(request),
                   [](gpointer data) { delete static_cast<std::shared_ptr<Request>*>(data); });
               // Running out of time does not cancel the queued call: the notice may still go out
               // after the page got this error.
               if (sent.wait_for(kMainThreadLimit) != std::future_status::ready) {
                 return command_error("notify: the program's main loop did not answer");
               }
               return sent.get();
             }});
  table.add({"withdraw_notice",
             {},
             bridge::Ordering::Serial,
             [target = std::move(target)](const bridge::DecodedArgs&) -> CommandResult {
               // The promise is shared for the same reason as Request above: a late withdrawal
               // still has somewhere to put its result.
               auto done = std::make_shared<std::promise<bool>>();
               std::future<bool> withdrawn = done->get_future();
               struct Withdrawal {
                 std::function<NoticeTarget()> target;
                 std::shared_ptr<std::promise<bool>> done;
               };
               g_main_context_invoke_full(
                   nullptr, G_PRIORITY_DEFAULT,
                   [](gpointer data) -> gboolean {
                     auto& w = *static_cast<Withdrawal*>(data);
                     const NoticeTarget to = w.target();
                     if (to.app != nullptr) g_application_withdraw_notification(to.app, kNoticeId);
                     // Reports that there was an application to ask, not that a notice was
                     // standing.
                     w.done->set_value(to.app != nullptr);
                     return G_SOURCE_REMOVE;
                   },
                   new Withdrawal{target, done}, [](gpointer data) { delete static_cast<Withdrawal*>(data); });
               if (withdrawn.wait_for(kMainThreadLimit) != std::future_status::ready) {
                 return command_error("withdraw_notice: the program's main loop did not answer");
               }
               return withdrawn.get();
             }});
}

}  // namespace quiltane
