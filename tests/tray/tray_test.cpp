// The tray icon (shell/tray.h) against a desktop's side of it, all started
// here on the test's own session bus and display (tests/isolated): a
// stand-in StatusNotifierWatcher, a panel reading the item and its menu over
// D-Bus (org.kde.StatusNotifierItem, com.canonical.dbusmenu) from a
// connection of its own, and an old-style XEmbed tray that must never get an
// icon from us. The tray runs in this process's main loop, which the test
// runs while it waits.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_client.h"
#include "late_library_bus.h"
#include "shell/desktop/tray.h"
#include "stand_in_watcher.h"
#include "stand_in_xembed_tray.h"

#include <X11/Xlib.h>

namespace quiltane {
namespace {

using test::call;
using test::get_property;
using test::StandInWatcher;
using test::StandInXEmbedTray;
using test::wait_until;
using namespace std::chrono_literals;

constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";
constexpr const char* kSeparator = "---";
// What GLib logs when libayatana-appindicator loses its offer of the item
// (see late_library_bus.h).
constexpr const char* kLostOffer = "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

// Each action's calls by name; and whether any came on another thread.
struct Calls {
  std::map<std::string, int> count;
  bool off_main_thread = false;
  std::thread::id main_thread = std::this_thread::get_id();

  std::function<void()> record(const std::string& name) {
    return [this, name] {
      ++count[name];
      off_main_thread = off_main_thread || std::this_thread::get_id() != main_thread;
    };
  }
  TrayActions actions() {
    return {record("show"), record("start"), record("stop"), record("pause_hour"), record("resume"), record("quit")};
  }
};

struct MenuEntry {
  gint32 id;
  std::string label;  // kSeparator for a separator
};

class TrayTest : public ::testing::Test {
 protected:
  TrayTest()
      : panel_(test::new_session_connection()), tray_bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~TrayTest() override {
    g_object_unref(panel_);
    g_object_unref(tray_bus_);
  }

  // GLib's criticals (from g_return_if_fail and the like, in any library)
  // fail the test, but those it takes out of `criticals_` as expected, and
  // the library's lost offer, which any test may meet by chance and the
  // tray makes up for.
  void SetUp() override {
    criticals_.clear();
    g_log_set_default_handler(record_log, nullptr);
  }
  void TearDown() override {
    g_log_set_default_handler(g_log_default_handler, nullptr);
    while (take_critical(kLostOffer)) {
    }
    std::string listed;
    for (const auto& c : criticals_) listed += "\n  " + c;
    EXPECT_TRUE(criticals_.empty()) << "GLib criticals:" << listed;
  }
  static void record_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer /*data*/) {
    if ((level & G_LOG_LEVEL_CRITICAL) != 0) criticals_.push_back(std::string(domain ? domain : "") + ": " + message);
    g_log_default_handler(domain, level, message, nullptr);
  }
  // Takes the first critical holding `text` out of criticals_; false when
  // there is none.
  static bool take_critical(const std::string& text) {
    for (auto c = criticals_.begin(); c != criticals_.end(); ++c) {
      if (c->find(text) == std::string::npos) continue;
      criticals_.erase(c);
      return true;
    }
    return false;
  }
  static inline std::vector<std::string> criticals_;

  // What the tray has set going by now has run its course: the main context
  // runs until it is idle, then a round trip on the tray's own connection
  // (whose answers come in order) makes sure that the bus has answered what
  // the tray asked before it; a few rounds, for questions asked on answers.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
      GVariant* reply =
          call(tray_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }

  std::string tray_name() const { return g_dbus_connection_get_unique_name(tray_bus_); }

  // Every StatusNotifierItem this process exports, and every bus name of the
  // kind items may own.
  std::vector<std::string> items_on_the_bus() {
    auto found = test::paths_with_interface(panel_, tray_name(), kItem);
    for (auto& name : test::names_starting(panel_, kItem)) found.push_back(name);
    return found;
  }

  // A property of the item that `r` registered, as a string ("" when it
  // cannot be read).
  std::string item_property(const StandInWatcher::Registration& r, const std::string& property) {
    GVariant* value = get_property(panel_, r.service(), r.path(), kItem, property);
    if (value == nullptr) return "";
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      text = g_variant_get_string(value, nullptr);
    } else {
      gchar* printed = g_variant_print(value, TRUE);
      text = printed;
      g_free(printed);
    }
    g_variant_unref(value);
    return text;
  }

  // The visible entries of the item's menu, in order, as its GetLayout has them.
  std::vector<MenuEntry> menu(const StandInWatcher::Registration& r) {
    std::vector<MenuEntry> entries;
    const std::string path = item_property(r, "Menu");
    GVariant* reply = call(panel_, r.service(), path, kMenu, "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (reply == nullptr) return entries;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* properties = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      properties = g_variant_get_child_value(child, 1);
      gboolean visible = TRUE;
      const gchar* type = nullptr;
      const gchar* label = nullptr;
      g_variant_lookup(properties, "visible", "b", &visible);
      g_variant_lookup(properties, "type", "&s", &type);
      g_variant_lookup(properties, "label", "&s", &label);
      if (visible) {
        const bool separator = type != nullptr && std::string(type) == "separator";
        entries.push_back({id, separator ? kSeparator : (label ? label : "")});
      }
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
  }

  // The item's menu reads `expected`, entry by entry, within a few seconds:
  // the library fills a new item's menu in, and passes label changes on,
  // from the main loop.
  ::testing::AssertionResult menu_reads(const StandInWatcher::Registration& r,
                                        const std::vector<std::string>& expected) {
    std::vector<std::string> got;
    const bool read = wait_until(
        [&] {
          got.clear();
          for (const auto& e : menu(r)) got.push_back(e.label);
          return got == expected;
        },
        5s);
    if (read) return ::testing::AssertionSuccess();
    std::string listed;
    for (const auto& label : got) listed += "\n  \"" + label + "\"";
    return ::testing::AssertionFailure() << "the menu reads:" << (got.empty() ? " nothing" : listed);
  }

  // A panel's click on the entry with `label`; false when there is none or
  // the menu refused the event.
  bool click(const StandInWatcher::Registration& r, const std::string& label) {
    for (const auto& e : menu(r)) {
      if (e.label != label) continue;
      std::string error;
      GVariant* reply = call(panel_, r.service(), item_property(r, "Menu"), kMenu, "Event",
                             g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0),
                                           static_cast<guint32>(g_get_monotonic_time() / 1000)),
                             &error);
      if (reply == nullptr) {
        ADD_FAILURE() << "Event on \"" << label << "\": " << error;
        return false;
      }
      g_variant_unref(reply);
      return true;
    }
    return false;
  }

  GDBusConnection* panel_;
  GDBusConnection* tray_bus_;
};

TEST_F(TrayTest, NothingWithoutAWatcher_TheItemWhenOneAppears) {
  StandInXEmbedTray xembed;
  Calls calls;
  Tray tray(calls.actions());
  tray.update({TrayLook::Paused, "Paused for 1 hour", true, true});
  settle();
  EXPECT_FALSE(tray.shown());
  EXPECT_EQ(items_on_the_bus(), std::vector<std::string>{});
  EXPECT_EQ(xembed.dock_requests(), 0) << "an XEmbed icon asked to dock";

  // The update made before there was a watcher is what the item shows.
  StandInWatcher watcher;
  ASSERT_TRUE(wait_until([&] { return !watcher.registrations().empty() && tray.shown(); }));
  const auto item = watcher.registrations().front();
  EXPECT_EQ(item.service(), tray_name());
  EXPECT_EQ(item_property(item, "IconName"), "network.orvik.quiltane-paused");
  EXPECT_EQ(item_property(item, "Title"), "Paused for 1 hour");
  EXPECT_TRUE(menu_reads(item, {"Show ORVIK Quiltane", "Stop earning", "Resume", kSeparator, "Quit"}));
  EXPECT_EQ(xembed.dock_requests(), 0) << "an XEmbed icon asked to dock";
}

TEST_F(TrayTest, TheProgramsItem_IconAndTitleFollowEachLook) {
  StandInWatcher watcher;
  Calls calls;
  Tray tray(calls.actions());
  ASSERT_TRUE(wait_until([&] { return !watcher.registrations().empty() && tray.shown(); }));
  ASSERT_EQ(watcher.registrations().size(), 1u);
  const auto item = watcher.registrations().front();
  EXPECT_EQ(item.service(), tray_name());
  EXPECT_EQ(item_property(item, "Id"), "network.orvik.quiltane");
  EXPECT_EQ(item_property(item, "Category"), "ApplicationStatus");
  EXPECT_EQ(item_property(item, "Status"), "Active");
  EXPECT_EQ(item_property(item, "IconName"), "network.orvik.quiltane-stopped");  // before any update

  const struct {
    TrayLook look;
    const char* icon;
    const char* title;
  } looks[] = {
      {TrayLook::Earning, "network.orvik.quiltane-earning", "Earning · 42 tasks · 10.5 OVK"},
      {TrayLook::Paused, "network.orvik.quiltane-paused", "Paused · 42 tasks · 10.5 OVK"},
      {TrayLook::Problem, "network.orvik.quiltane-problem", "No model server · 42 tasks"},
      {TrayLook::Stopped, "network.orvik.quiltane-stopped", "Stopped · 42 tasks · 10.5 OVK"},
  };
  for (const auto& l : looks) {
    SCOPED_TRACE(l.icon);
    tray.update({l.look, l.title, l.look == TrayLook::Earning, l.look == TrayLook::Paused});
    EXPECT_EQ(item_property(item, "IconName"), l.icon);
    EXPECT_EQ(item_property(item, "Title"), l.title);
    EXPECT_EQ(item_property(item, "IconAccessibleDesc"), l.title);
  }
}

TEST_F(TrayTest, AWatcherThatGoesLeavesTheItemPassive_NoOtherIconTakesItsPlace) {
  StandInXEmbedTray xembed;
  auto watcher = std::make_unique<StandInWatcher>();
  Calls calls;
  Tray tray(calls.actions());
  tray.update({TrayLook::Earning, "Earning", true, false});
  ASSERT_TRUE(wait_until([&] { return !watcher->registrations().empty() && tray.shown(); }));
  const auto first = watcher->registrations().front();

  watcher->vanish();
  ASSERT_TRUE(wait_until([&] { return !tray.shown(); })) << "still shown with no watcher";
  settle();
  // A host that still knew the item would hide it.
  EXPECT_EQ(item_property(first, "Status"), "Passive");
  EXPECT_EQ(xembed.dock_requests(), 0) << "an XEmbed icon asked to dock";

  // The next watcher gets the item back, as it was.
  StandInWatcher next;
  ASSERT_TRUE(wait_until([&] { return !next.registrations().empty() && tray.shown(); }));
  const auto item = next.registrations().front();
  EXPECT_EQ(item_property(item, "Status"), "Active");
  EXPECT_EQ(item_property(item, "IconName"), "network.orvik.quiltane-earning");
  EXPECT_TRUE(menu_reads(item, {"Show ORVIK Quiltane", "Stop earning", "Pause for 1 hour", kSeparator, "Quit"}));
  EXPECT_EQ(xembed.dock_requests(), 0) << "an XEmbed icon asked to dock";
}

TEST_F(TrayTest, AWatcherThatRefusesTheItem_NoOtherIconTakesItsPlace) {
  StandInXEmbedTray xembed;
  StandInWatcher watcher(/*refuse=*/true);
  Calls calls;
  Tray tray(calls.actions());
  ASSERT_TRUE(wait_until([&] { return !watcher.registrations().empty(); }));
  watcher.round_trip();  // the refusal is on its way to the tray
  settle();
  EXPECT_FALSE(tray.shown());
  EXPECT_EQ(xembed.dock_requests(), 0) << "an XEmbed icon asked to dock";
}

// An item the watcher did not take is offered once more a while later: a
// watcher that refused it the first time gets it then.
TEST_F(TrayTest, AnItemNotTakenIsOfferedOnceMore) {
  StandInWatcher watcher(/*refuse=*/true);
  Calls calls;
  Tray tray(calls.actions());
  ASSERT_TRUE(wait_until([&] { return !watcher.registrations().empty(); }));
  watcher.round_trip();
  settle();
  ASSERT_FALSE(tray.shown());
  watcher.accept();
  ASSERT_TRUE(wait_until([&] { return tray.shown(); }, 10s)) << "the item was not offered again";
  EXPECT_EQ(watcher.registrations().size(), 2u);
}

// The library can lose its first offer before it leaves: when the watcher's
// name answers before the library's own session connection, it makes no
// proxy for the watcher and never offers the item (seen once in CI, under
// load). Here that order is forced; the item is made anew a while later, and
// the watcher gets it, whole.
TEST_F(TrayTest, AnItemTheLibraryNeverOfferedIsMadeAnew) {
  StandInXEmbedTray xembed;
  StandInWatcher watcher;
  test::hold_library_bus();
  Calls calls;
  Tray tray(calls.actions());
  tray.update({TrayLook::Earning, "Earning · 3 tasks · 0.5 OVK", true, false});
  const bool forced = wait_until([] { return take_critical(kLostOffer); }, 5s);
  test::release_library_bus();
  ASSERT_TRUE(forced) << "the library's offer was not lost";
  ASSERT_TRUE(wait_until([&] { return !watcher.registrations().empty() && tray.shown(); }))
      << "the item was never offered";
  const auto item = watcher.registrations().front();
  EXPECT_EQ(item.service(), tray_name());
  EXPECT_EQ(item_property(item, "IconName"), "network.orvik.quiltane-earning");
  EXPECT_EQ(item_property(item, "Title"), "Earning · 3 tasks · 0.5 OVK");
  EXPECT_TRUE(menu_reads(item, {"Show ORVIK Quiltane", "Stop earning", "Pause for 1 hour", kSeparator, "Quit"}));
  ASSERT_TRUE(click(item, "Show ORVIK Quiltane"));
  EXPECT_TRUE(wait_until([&] { return calls.count["show"] == 1; }, 5s));
  EXPECT_EQ(xembed.dock_requests(), 0) << "an XEmbed icon asked to dock";
}

TEST_F(TrayTest, EachMenuEntryCallsItsAction) {
  StandInWatcher watcher;
  Calls calls;
  Tray tray(calls.actions());
  ASSERT_TRUE(wait_until([&] { return !watcher.registrations().empty() && tray.shown(); }));
  const auto item = watcher.registrations().front();
  EXPECT_TRUE(menu_reads(item, {"Show ORVIK Quiltane", "Start earning", "Pause for 1 hour", kSeparator, "Quit"}));

  const auto clicked = [&](const std::string& label, const std::string& action) {
    SCOPED_TRACE(label);
    const int before = calls.count[action];
    ASSERT_TRUE(click(item, label)) << "no entry \"" << label << "\"";
    EXPECT_TRUE(wait_until([&] { return calls.count[action] > before; }, 5s)) << action << " was not called";
  };
  clicked("Show ORVIK Quiltane", "show");
  clicked("Start earning", "start");
  clicked("Pause for 1 hour", "pause_hour");
  clicked("Quit", "quit");

  // The worker runs and a pause holds: the two entries turn over.
  tray.update({TrayLook::Paused, "Paused", true, true});
  EXPECT_TRUE(menu_reads(item, {"Show ORVIK Quiltane", "Stop earning", "Resume", kSeparator, "Quit"}));
  clicked("Stop earning", "stop");
  clicked("Resume", "resume");

  settle();
  EXPECT_EQ(calls.count, (std::map<std::string, int>{
                             {"show", 1}, {"start", 1}, {"pause_hour", 1}, {"quit", 1}, {"stop", 1}, {"resume", 1}}));
  EXPECT_FALSE(calls.off_main_thread);
}

}  // namespace
}  // namespace quiltane

namespace {

// Runs the cases that the filter selects in this process, with GTK on the
// test's display.
int run_here(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "the tray tests need a display: run them through tests/isolated\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace

// Each case runs in a process of its own, one tray to a process as in the
// program (shell/tray.h): with no filter given, this process runs itself once
// for each case, in the same world, before GTK or any thread is started. A
// filter (--gtest_filter) runs the cases it selects here.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(filter) != "*" || GTEST_FLAG_GET(list_tests)) return run_here(argc, argv);

  // A connection to the display for the whole run: an X server starts over
  // when its last client leaves, and refuses the next one meanwhile.
  Display* display = XOpenDisplay(nullptr);
  std::vector<std::string> failed;
  int passed = 0;
  const auto* tests = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < tests->total_test_suite_count(); ++i) {
    const auto* suite = tests->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const std::string name = std::string(suite->name()) + "." + suite->GetTestInfo(j)->name();
      std::fflush(nullptr);
      const pid_t child = fork();
      if (child == 0) {
        GTEST_FLAG_SET(filter, name);
        std::fflush(nullptr);
        _exit(run_here(argc, argv));
      }
      int status = 0;
      const bool ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (ok) {
        ++passed;
      } else {
        failed.push_back(name);
      }
    }
  }
  if (display != nullptr) XCloseDisplay(display);
  for (const auto& name : failed) std::printf("failed: %s\n", name.c_str());
  std::printf("%d passed, %zu failed\n", passed, failed.size());
  return failed.empty() ? 0 : 1;
}
