// News on the desktop when earning stops: the real page and the real
// `notify` command, sent by a GApplication of the test's own to a stand-in
// notification daemon (python3-dbusmock's notification_daemon template) on
// the test's private session bus, with the problem's delay shortened.
#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbus_fakes.h"
#include "shell/app/product_commands.h"
#include "shell/desktop/desktop_notice.h"
#include "worker_fixture.h"

namespace quiltane::test {
namespace {

using json = nlohmann::json;

const std::string kAway = "Not earning: the local model server at http://127.0.0.1:11434 is not answering";
const std::string kAgain = "Earning again";
constexpr int kNoticeAfterMs = 600;

// The private system bus (UPower's stand-in lives there), set before any page,
// and the application that sends the notices: one for the test program, as
// the program has one.
TestBus* system_bus = nullptr;
GApplication* app = nullptr;

class NoticeTest : public WorkerTest {
 protected:
  void SetUp() override {
    session_bus = std::make_unique<TestBus>(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    daemon = std::make_unique<MockService>(*session_bus, MockService::Bus::Session, "notification_daemon",
                                           "org.freedesktop.Notifications");
    ASSERT_TRUE(daemon->ok()) << "dbusmock's notification daemon did not come up";
    ASSERT_NE(app, nullptr) << "the test's application did not register on the session bus";
    commands = product_commands();
    add_notify_command(commands, [this] { return NoticeTarget{app, page ? GTK_WINDOW(page->window()) : nullptr}; });
  }

  void TearDown() override {
    WorkerTest::TearDown();
    daemon.reset();
  }

  // The page with the program's commands and `notify`; the window shown
  // (and so able to take the focus) only when asked.
  void open(bool shown) {
    HarnessOptions options;
    options.commands = &commands;
    options.show = shown;
    page = std::make_unique<PageHarness>(options);
    ASSERT_TRUE(page->wait_until("/found 2 model/.test($('log').textContent)", 10s));
    set_timing({{"idlePause", 200}, {"modelWaitFirst", 200}, {"modelWaitMax", 400}, {"noticeAfter", kNoticeAfterMs}});
    // The status line (and with it the check for news) is drawn every 5 s
    // while earning; the test looks more often.
    page->run("setInterval(() => testSurface.drawStats(), 100);");
  }

  // The summaries of the notices the daemon was given, in order.
  std::vector<std::string> notices() const {
    GVariant* calls = session_bus->call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
    std::vector<std::string> out;
    if (calls == nullptr) return out;
    GVariant* list = g_variant_get_child_value(calls, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      guint64 when = 0;
      const gchar* method = nullptr;
      GVariant* args = nullptr;
      g_variant_get_child(list, i, "(t&s@av)", &when, &method, &args);
      if (std::string(method) == "Notify" && g_variant_n_children(args) > 3) {
        GVariant* boxed = g_variant_get_child_value(args, 3);
        GVariant* summary = g_variant_get_variant(boxed);
        out.emplace_back(g_variant_get_string(summary, nullptr));
        g_variant_unref(summary);
        g_variant_unref(boxed);
      }
      g_variant_unref(args);
    }
    g_variant_unref(list);
    g_variant_unref(calls);
    return out;
  }

  bool wait_notices(std::size_t count) {
    return pump_until([&] { return notices().size() >= count; }, 10s);
  }

  std::unique_ptr<TestBus> session_bus;
  std::unique_ptr<MockService> daemon;
  bridge::CommandTable commands;
};

// One notice when the model server has been away a while, none more while it
// stays away, and "Earning again" when it is back.
TEST_F(NoticeTest, OneNoticePerProblemAndOneWhenEarningAgain) {
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open(/*shown=*/false);
  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone > 0"));
  EXPECT_EQ(notices(), std::vector<std::string>{}) << "news while earning";

  model->go_away();
  ASSERT_TRUE(wait_notices(1)) << "no notice of the model server away";
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 3));
  EXPECT_EQ(notices(), std::vector<std::string>{kAway});

  ASSERT_TRUE(model->come_back().has_value());
  ASSERT_TRUE(wait_notices(2)) << "no notice of earning again";
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 2));
  EXPECT_EQ(notices(), (std::vector<std::string>{kAway, kAgain}));

  // Unticked, the box keeps the next problem to the window.
  page->run("$('e-notify').click();");
  model->go_away();
  ASSERT_TRUE(page->wait_until("$('run-t').textContent.startsWith('Waiting for the local model server')"));
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 3));
  EXPECT_EQ(notices().size(), 2u) << "a notice with the box unticked";
}

// Nothing goes out while the window has the focus: the person sees the status line.
TEST_F(NoticeTest, NoneWhileTheWindowHasTheFocus) {
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open(/*shown=*/true);
  gtk_window_present(GTK_WINDOW(page->window()));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(page->window())) != FALSE; }, 10s))
      << "the window did not take the focus";
  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone > 0"));
  model->go_away();
  ASSERT_TRUE(page->wait_until("$('run-t').textContent.startsWith('Waiting for the local model server')"));
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 4));
  EXPECT_EQ(notices(), std::vector<std::string>{});
}

// A pause the person chose is no news, however long: on battery here.
TEST_F(NoticeTest, NoneForABatteryPause) {
  MockService upower(*system_bus, MockService::Bus::System, "upower", "org.freedesktop.UPower");
  ASSERT_TRUE(upower.ok());
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"t","ask":"quick"}])"), "", true);
  open(/*shown=*/false);
  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone > 0"));
  ASSERT_TRUE(set_on_battery(*system_bus, true));
  ASSERT_TRUE(page->wait_until("$('run-t').textContent === 'Paused: running on battery power'", 12s));
  page->pump(std::chrono::milliseconds(kNoticeAfterMs * 4));
  EXPECT_EQ(notices(), std::vector<std::string>{});
}

class SystemBusWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    system_bus = new TestBus();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus->address().c_str(), 1);
    app = g_application_new("network.orvik.quiltane.NoticeTest", G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(app, nullptr, nullptr)) {
      g_object_unref(app);
      app = nullptr;
    }
  }
  void TearDown() override {
    delete system_bus;
    system_bus = nullptr;
  }
};

const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new SystemBusWorld);

}  // namespace
}  // namespace quiltane::test
