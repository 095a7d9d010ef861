// The page while its window is hidden or minimised: the worker and its timers
// go on, the page draws nothing (no frame is drawn, and the Activity log is
// neither laid out nor scrolled for the lines it gets), and when the window
// comes back the page is current: the cards show the count, the log holds
// every line and is scrolled to the newest.
#include <gtest/gtest.h>

#include <string>

#include "worker_fixture.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

// How the window is taken away and given back.
struct Away {
  const char* name;
  void (*leave)(GtkWidget* window);
  void (*come_back)(GtkWidget* window);
};

// A desktop minimises a window through its window manager, which tells GTK
// with a window-state event; the test display has no window manager, so the
// test sends GTK that event itself.
void send_iconified(GtkWidget* window, bool iconified) {
  GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
  event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->window_state.send_event = TRUE;
  event->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
  event->window_state.new_window_state = iconified ? GDK_WINDOW_STATE_ICONIFIED : GdkWindowState{};
  gtk_widget_event(window, event);
  gdk_event_free(event);
}

const Away kWays[] = {
    {"hidden", [](GtkWidget* w) { gtk_widget_hide(w); }, [](GtkWidget* w) { gtk_widget_show(w); }},
    {"minimised", [](GtkWidget* w) { send_iconified(w, true); }, [](GtkWidget* w) { send_iconified(w, false); }},
};

class WindowAway : public WorkerTest, public ::testing::WithParamInterface<Away> {};

TEST_P(WindowAway, WorkerGoesOnPageDrawsNothingAndIsCurrentWhenBack) {
  // Ten tasks, then a cycle without one: the worker also pauses (a timer)
  // while the window is away.
  ojson tasks = ojson::array();
  for (int i = 1; i <= 10; ++i) tasks.push_back({{"taskId", "t" + std::to_string(i)}, {"ask", "ping"}});
  tasks.push_back(nullptr);
  start_coordinator(tasks, "", true);
  start_model();
  open_page();

  // A log that overflows its box, scrolled to the newest line.
  page->run(
      "for (let i = 0; i < 60; i++) testSurface.log('older line ' + i, 't');"
      "await new Promise((r) => requestAnimationFrame(() => r()));");
  ASSERT_EQ(
      page->run(
          "return testSurface.logBox.scrollHeight > testSurface.logBox.clientHeight &&"
          " testSurface.logBox.scrollHeight - testSurface.logBox.clientHeight - testSurface.logBox.scrollTop <= 1;"),
      true);

  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone >= 1"));
  GetParam().leave(page->window());
  ASSERT_TRUE(page->wait_until("document.visibilityState === 'hidden'")) << "the page was not told";
  const json away = page->run(R"JS(
    window.__framesWhileAway = 0;
    requestAnimationFrame(() => { __framesWhileAway += 1; });
    return { tasks: testSurface.tasksDone, scrollTop: testSurface.logBox.scrollTop, lines: testSurface.logBox.children.length };
  )JS");

  // The worker goes on, through its pauses, while the window is away.
  const long target = away["tasks"].get<long>() + 25;
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone >= " + std::to_string(target), 30s))
      << "the worker did not go on";
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
  EXPECT_GE(requests_to("/v1/worker/next").size(), static_cast<std::size_t>(target + 2))
      << "cycles without a task were not asked again";

  const json while_away = page->run(R"JS(
    return {
      frames: __framesWhileAway, scrollTop: testSurface.logBox.scrollTop, lines: testSurface.logBox.children.length,
      card: $('s-tasks').textContent, tasks: testSurface.tasksDone,
    };
  )JS");
  EXPECT_EQ(while_away["frames"], 0) << "a frame was drawn while the window was away";
  EXPECT_EQ(while_away["scrollTop"], away["scrollTop"]) << "the log was laid out and scrolled while away";
  EXPECT_GT(while_away["lines"].get<long>(), away["lines"].get<long>() + 40) << "the lines were not written";
  EXPECT_LT(while_away["lines"].get<long>(), 300) << "the case needs the log below its cap";
  EXPECT_EQ(while_away["card"], std::to_string(while_away["tasks"].get<long>()));

  // Back: one frame later the page is current.
  GetParam().come_back(page->window());
  ASSERT_TRUE(page->wait_until("document.visibilityState === 'visible'")) << "the page was not told";
  const json back = page->run(R"JS(
    await new Promise((r) => requestAnimationFrame(() => r()));
    const line = testSurface.logBox.lastElementChild.getBoundingClientRect();
    const box = testSurface.logBox.getBoundingClientRect();
    return {
      frames: __framesWhileAway,
      gap: testSurface.logBox.scrollHeight - testSurface.logBox.clientHeight - testSurface.logBox.scrollTop,
      lineInView: line.top >= box.top && line.bottom <= box.bottom,
    };
  )JS");
  EXPECT_EQ(back["frames"], 1) << "the frame asked for while away comes when the window is back";
  EXPECT_LE(back["gap"].get<double>(), 1.0) << "the log is not at its newest line";
  EXPECT_EQ(back["lineInView"], true);
}

INSTANTIATE_TEST_SUITE_P(Window, WindowAway, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quiltane::test
