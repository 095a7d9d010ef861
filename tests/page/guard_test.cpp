// The guards around every web view, with the real page and a second view on
// its web context (as the web apps' views are), loopback documents in it:
// WebKit's sandbox (each web process in a mount namespace of its own),
// downloads refused and told in the Activity log, every permission denied,
// and the context menu cut to the editing actions of a text field.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "guest_view.h"
#include "loopback_server.h"
#include "page_harness.h"
#include "shell/guards/sandbox_probe.h"
#include "test_addresses.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

// The page's Activity log, its messages top to bottom.
constexpr const char* kMessages =
    "[...testSurface.logBox.querySelectorAll('.l')].map((l) => l.lastElementChild.textContent)";

std::string read_link(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// The processes below this one whose name is WebKit's web process.
std::vector<int> web_processes() {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::string state;
    int ppid = 0;
    std::istringstream rest(line.substr(close + 2));
    rest >> state >> ppid;
    parent[std::stoi(pid)] = ppid;
    name[std::stoi(pid)] = line.substr(line.find('(') + 1, close - line.find('(') - 1);
  }
  std::vector<int> found;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProces")) continue;
    for (int up = parent[pid]; up > 1; up = parent.contains(up) ? parent[up] : 0) {
      if (up == getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

class WebGuard : public ::testing::Test {
 protected:
  // The least time between two lines about one app's refused downloads,
  // shortened from the program's minute.
  static constexpr auto kDownloadLines = 3s;

  void SetUp() override {
    HarnessOptions options;
    options.download_lines = kDownloadLines;
    page = std::make_unique<PageHarness>(options);
    // The first detection's line: the log is live.
    ASSERT_TRUE(page->wait_until("document.querySelector('#log .l')"));
  }
  void TearDown() override {
    guest.reset();
    if (page) {
      for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
    }
  }

  WebKitWebContext* context() const { return webkit_web_view_get_context(page->view()); }

  std::vector<std::string> messages() {
    return page->run(std::string("return ") + kMessages + ";").get<std::vector<std::string>>();
  }

  std::unique_ptr<PageHarness> page;
  LoopbackServer server;
  std::unique_ptr<GuestView> guest;
};

// Every web process of the window, the page's and a web app's, runs in a
// mount namespace other than the program's. Where bubblewrap cannot run the
// program goes on without the sandbox (WebGuardWithoutBubblewrap below); that
// is no fault here, and the skip says why.
TEST_F(WebGuard, WebProcessesRunInAMountNamespaceOfTheirOwn) {
  const SandboxProbe probe = probe_sandbox();
  if (!probe.runs) GTEST_SKIP() << sandbox_off_note(probe.reason);
  EXPECT_TRUE(webkit_web_context_get_sandbox_enabled(context()));
  server.http().Get("/app", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>app</title><p>app</p>", "text/html");
  });
  guest = std::make_unique<GuestView>(context(), server.url("/app"));
  const std::string own = read_link("/proc/self/ns/mnt");
  ASSERT_FALSE(own.empty());
  const std::vector<int> processes = web_processes();
  ASSERT_FALSE(processes.empty()) << "no web process found below this one";
  for (int pid : processes) {
    const std::string theirs = read_link("/proc/" + std::to_string(pid) + "/ns/mnt");
    EXPECT_FALSE(theirs.empty()) << pid;
    EXPECT_NE(theirs, own) << "web process " << pid << " shares the program's mount namespace";
  }
  // The page works inside it: the bridge answers and the log is written.
  EXPECT_EQ(page->run("return await __NATIVE__.core.invoke('local_admit', { url: 'http://127.0.0.1:1/' });"), nullptr);
}

// A download by a link with `download` and one by an attachment response:
// each is cancelled as it starts, nothing lands in the Download folder or
// anywhere in the home, and the Activity log says so, once each. Cancelled
// that early, a download has no suggested name yet: the line names the
// address's last segment, decoded and without its control characters.
TEST_F(WebGuard, DownloadsAreRefusedAndTold) {
  server.http().Get("/doc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"HTML(<!doctype html><title>downloads</title>
<a id="link" href="/by-link.txt" download="saved-by-link.txt">save</a>)HTML",
                    "text/html");
  });
  server.http().Get("/by-link.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("quiltane-download-content", "text/plain");
  });
  server.http().Get(R"(/files/[\s\S]*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"attached\treport.txt\"");
    res.set_content("quiltane-download-content", "application/octet-stream");
  });

  // How each download ended, whoever started it: emission hooks see every
  // download's "failed" and "finished", even those emitted while the
  // guard's handler cancels it, before any handler of the test's own.
  struct Ends {
    std::vector<std::string> failed;
    int finished = 0;
  } ends;
  gpointer download_class = g_type_class_ref(WEBKIT_TYPE_DOWNLOAD);  // its signals exist from here on
  const guint failed_signal = g_signal_lookup("failed", WEBKIT_TYPE_DOWNLOAD);
  const guint finished_signal = g_signal_lookup("finished", WEBKIT_TYPE_DOWNLOAD);
  const gulong failed_hook = g_signal_add_emission_hook(
      failed_signal, 0,
      +[](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
        const auto* error = static_cast<const GError*>(g_value_get_boxed(&values[1]));
        static_cast<Ends*>(data)->failed.push_back(
            g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)
                ? "cancelled"
                : std::string("failed: ") + error->message);
        return TRUE;
      },
      &ends, nullptr);
  const gulong finished_hook = g_signal_add_emission_hook(
      finished_signal, 0,
      +[](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        static_cast<Ends*>(data)->finished += 1;
        return TRUE;
      },
      &ends, nullptr);

  guest = std::make_unique<GuestView>(context(), server.url("/doc"));
  guest->run("document.getElementById('link').click();");
  ASSERT_TRUE(pump_until([&] { return ends.finished == 1; }, 15s))
      << "the link's download never ended; served " << server.count("/by-link.txt");
  webkit_web_view_load_uri(guest->view(), server.url("/files/attached%09report%0A.txt?v=1").c_str());
  ASSERT_TRUE(pump_until([&] { return ends.finished == 2; }, 15s))
      << "the attachment's download never ended; requests " << server.requests().size();
  g_signal_remove_emission_hook(failed_signal, failed_hook);
  g_signal_remove_emission_hook(finished_signal, finished_hook);
  g_type_class_unref(download_class);
  EXPECT_EQ(ends.failed, (std::vector<std::string>{"cancelled", "cancelled"}));

  // The view is no app of the window's: "A web app". The two come within a
  // minute, so the second is counted and told when the minute has passed.
  const std::string link_line = "A web app tried to download by-link.txt; nothing was saved";
  const std::string attachment_line = "A web app tried to download attachedreport.txt; nothing was saved";
  ASSERT_TRUE(page->wait_until(std::string(kMessages) + ".includes(" + json(attachment_line).dump() + ")"))
      << ::testing::PrintToString(messages());
  std::vector<std::string> told;
  for (const auto& m : messages()) {
    if (m.starts_with("A web app tried to download")) told.push_back(m);
  }
  EXPECT_EQ(told, (std::vector<std::string>{link_line, attachment_line}));

  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path home = g_get_home_dir();
  for (const std::filesystem::path& folder :
       {special != nullptr ? std::filesystem::path(special) : home, home / "Downloads", home}) {
    EXPECT_TRUE(files_holding(folder, "quiltane-download-content").empty()) << folder;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename();
      EXPECT_TRUE(name.find("by-link") == std::string::npos && name.find("attached") == std::string::npos)
          << it->path();
    }
  }
}

// What the native side saw of a document's permission requests and queries:
// every request and query reaches the policy, and none passes it (a handler
// of the test's own after the policy's would grant it).
struct PermissionTrace {
  std::vector<std::string> requests;  // type names, as they reached the policy
  std::vector<std::string> passed;    // requests and queries the policy let through
};

GuestOptions traced_permissions(PermissionTrace& trace) {
  GuestOptions options;
  options.settings = [](WebKitSettings* settings) {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  };
  options.before_policy = [&trace](WebKitWebView* view) {
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
                       static_cast<PermissionTrace*>(data)->requests.emplace_back(G_OBJECT_TYPE_NAME(request));
                       return FALSE;
                     }),
                     &trace);
  };
  options.after_policy = [&trace](WebKitWebView* view) {
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
                       static_cast<PermissionTrace*>(data)->passed.emplace_back(G_OBJECT_TYPE_NAME(request));
                       webkit_permission_request_allow(request);
                       return TRUE;
                     }),
                     &trace);
    g_signal_connect(view, "query-permission-state",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) -> gboolean {
                       static_cast<PermissionTrace*>(data)->passed.push_back(
                           std::string("query ") + webkit_permission_state_query_get_name(query));
                       webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
                       return TRUE;
                     }),
                     &trace);
  };
  return options;
}

// Each ask runs on a click of its own, so that it comes with a user gesture.
constexpr const char* kPermissionsDocument = R"HTML(<!doctype html><title>permissions</title>
<style>body { margin: 0 } #go { position: absolute; left: 0; top: 0; width: 300px; height: 200px }</style>
<button id="go">ask</button><div id="lock">lock</div>
<iframe id="frame" src="FRAME" style="position: absolute; left: 0; top: 220px; width: 300px; height: 200px; border: 0"></iframe>
<script>
const results = {};
addEventListener('message', (e) => { if (e.data && e.data.storage) results['storage access'] = e.data.storage; });
const refusal = (e) => (e && e.name) ? e.name : String(e);
const media = (constraints) => navigator.mediaDevices.getUserMedia(constraints).then(() => 'granted', refusal);
const asks = [
  ['geolocation', () => new Promise((resolve) => navigator.geolocation.getCurrentPosition(
      () => resolve('granted'), (e) => resolve(e.code === e.PERMISSION_DENIED ? 'denied' : 'error ' + e.code)))],
  ['notifications', () => Notification.requestPermission()],
  ['microphone', () => media({ audio: true })],
  ['camera', () => media({ video: true })],
  ['display capture', () => navigator.mediaDevices.getDisplayMedia({ video: true }).then(() => 'granted', refusal)],
  ['pointer lock', () => new Promise((resolve) => {
    document.onpointerlockchange = () => resolve(document.pointerLockElement ? 'granted' : 'released');
    document.onpointerlockerror = () => resolve('pointerlockerror');
    const p = document.getElementById('lock').requestPointerLock();
    if (p && p.catch) p.catch((e) => resolve(refusal(e)));
  })],
  ['clipboard', () => navigator.clipboard.readText().then(() => 'granted', refusal)],
  ['device info', () => navigator.mediaDevices.enumerateDevices().then(
      (list) => list.some((d) => d.label !== '' || d.deviceId !== '') ? 'shown' : 'hidden', refusal)],
];
let next = 0;
document.getElementById('go').onclick = () => {
  const [name, ask] = asks[next++];
  Promise.resolve().then(ask).catch(refusal).then((r) => { results[name] = String(r); });
};
window.asked = () => Object.keys(results).length;
window.queries = async () => {
  const states = {};
  for (const name of ['geolocation', 'notifications', 'camera', 'microphone', 'push', 'screen-wake-lock']) {
    try {
      states[name] = (await navigator.permissions.query(name === 'push' ? { name, userVisibleOnly: true } : { name })).state;
    } catch (e) {
      states[name] = refusal(e);
    }
  }
  return states;
};
</script>)HTML";

// A frame of another site (localhost under a 127.0.0.1 document): its click asks for storage access.
constexpr const char* kStorageFrame = R"HTML(<!doctype html><title>frame</title>
<style>body { margin: 0 } button { width: 100vw; height: 100vh }</style><button id="ask">storage</button>
<script>
document.getElementById('ask').onclick = () => document.requestStorageAccess().then(() => 'granted', (e) => e.name || String(e))
  .then((r) => parent.postMessage({ storage: r }, '*'));
</script>)HTML";

// The Wallet app (a stand-in on its address) tries twelve downloads at once:
// the Activity log gets one line at once, naming the first file (its name cut
// to 60 characters, its markup shown as text), and one line with the count of
// the rest once the period has passed; nothing more.
TEST_F(WebGuard, DownloadsOfAnAppAreGathered) {
  const std::string long_name = "<b>bold<i>" + std::string(60, 'n') + ".txt";
  LoopbackServer wallet(kWalletPort);
  wallet.http().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"HTML(<!doctype html><title>wallet</title><p>wallet</p><script>
  const names = [)HTML" +
                        json(long_name).dump() + R"HTML(];
  for (let i = 1; i < 12; ++i) names.push('file-' + i + '.txt');
  fetch('/own').then(() => {
    for (const name of names) {  // a frame each: one frame's navigation would replace the last
      const f = document.createElement('iframe'); f.src = '/files/' + encodeURIComponent(name);
      document.body.append(f);
    }
  });
</script>)HTML",
                    "text/html");
  });
  wallet.http().Get("/own", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  wallet.http().Get(R"(/files/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment");
    res.set_content("quiltane-download-content", "application/octet-stream");
  });
  page->run("document.querySelector('.tab[data-v=wallet]').click(); return null;");

  const std::string first = "Wallet tried to download " + long_name.substr(0, 59) + "…; nothing was saved";
  const std::string counted = "Wallet tried to download 11 files; nothing was saved";
  ASSERT_TRUE(page->wait_until(std::string(kMessages) + ".includes(" + json(counted).dump() + ")", 20s))
      << ::testing::PrintToString(messages());
  page->pump(kDownloadLines + 500ms);  // no other line comes
  std::vector<std::string> told;
  for (const auto& m : messages()) {
    if (m.starts_with("Wallet tried")) told.push_back(m);
  }
  EXPECT_EQ(told, (std::vector<std::string>{first, counted}));
  EXPECT_EQ(page->run("return testSurface.logBox.querySelector('b, i') === null;"), true)
      << "a name's markup was drawn";
}

TEST_F(WebGuard, EveryPermissionIsDenied) {
  std::string document = kPermissionsDocument;
  document.replace(document.find("FRAME"), 5, "http://localhost:" + std::to_string(server.port()) + "/frame");
  server.http().Get("/permissions", [document](const httplib::Request&, httplib::Response& res) {
    res.set_content(document, "text/html");
  });
  server.http().Get(
      "/frame", [](const httplib::Request&, httplib::Response& res) { res.set_content(kStorageFrame, "text/html"); });
  PermissionTrace trace;
  guest = std::make_unique<GuestView>(context(), server.url("/permissions"), traced_permissions(trace));
  const auto [x, y] = guest->centre_of("#go");
  const int asks = guest->run("return asks.length;").get<int>();
  for (int i = 1; i <= asks; ++i) {
    guest->click(x, y);
    ASSERT_TRUE(guest->wait_until("asked() >= " + std::to_string(i), 15s))
        << "ask " << i << " never ended; so far " << guest->run("return results;").dump();
  }
  guest->click(150, 320);
  ASSERT_TRUE(guest->wait_until("results['storage access']", 15s)) << "the frame's ask never ended";
  json results = guest->run("return results;");
  // Pointer lock is refused either way: by the guard (pointerlockerror), or
  // by WebKit before it asks, when a loaded machine's window had not yet
  // taken the focus the click should give it (WrongDocumentError).
  const std::string pointer_lock = results.value("pointer lock", "");
  EXPECT_TRUE(pointer_lock == "pointerlockerror" || pointer_lock == "WrongDocumentError") << pointer_lock;
  results.erase("pointer lock");
  const json expected = {
      {"geolocation", "denied"},
      {"notifications", "denied"},
      {"microphone", "NotAllowedError"},
      {"camera", "NotAllowedError"},
      {"display capture", "NotAllowedError"},
      {"clipboard", "NotAllowedError"},
      // No permission is involved: WebKit blocks no frame's storage here (no
      // tracking prevention), so the frame has access already, and nothing is asked.
      {"storage access", "granted"},
      // Without the permission, devices are listed without ids or labels.
      {"device info", "hidden"},
  };
  EXPECT_EQ(results, expected) << results.dump(1);
  // WebKit asks the view for the notification names too, and shows the page
  // the policy's "denied" as "prompt" there (a request that follows is denied).
  EXPECT_EQ(guest->run("return await queries();"), json({{"geolocation", "denied"},
                                                         {"notifications", "prompt"},
                                                         {"camera", "denied"},
                                                         {"microphone", "denied"},
                                                         {"push", "prompt"},
                                                         {"screen-wake-lock", "denied"}}));
  // The asks WebKit makes a request of: each reached the policy, and none passed it.
  EXPECT_EQ(trace.requests,
            (std::vector<std::string>{"WebKitGeolocationPermissionRequest",
                                      "WebKitUserMediaPermissionRequest",  // microphone
                                      "WebKitUserMediaPermissionRequest",  // camera
                                      "WebKitUserMediaPermissionRequest",  // display capture
                                      "WebKitPointerLockPermissionRequest", "WebKitClipboardPermissionRequest"}));
  EXPECT_TRUE(trace.passed.empty()) << ::testing::PrintToString(trace.passed);
}

// The menu WebKit offered and what is left of it after the policy (nothing:
// no menu shown), each right-click in order. A handler of the test's own
// after the policy's reads what is left and shows nothing itself.
struct MenuTrace {
  std::vector<std::vector<int>> offered;
  std::vector<std::optional<std::vector<int>>> left;
};

std::vector<int> actions(WebKitContextMenu* menu) {
  std::vector<int> out;
  for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
    out.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(it->data)));
  }
  return out;
}

GuestOptions traced_menus(MenuTrace& trace) {
  GuestOptions options;
  options.before_policy = [&trace](WebKitWebView* view) {
    g_signal_connect(
        view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
          auto* t = static_cast<MenuTrace*>(data);
          t->offered.push_back(actions(menu));
          t->left.emplace_back();
          return FALSE;
        }),
        &trace);
  };
  options.after_policy = [&trace](WebKitWebView* view) {
    g_signal_connect(
        view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
          static_cast<MenuTrace*>(data)->left.back() = actions(menu);
          return TRUE;
        }),
        &trace);
  };
  return options;
}

constexpr const char* kMenuDocument = R"HTML(<!doctype html><title>menus</title>
<style>
  body { margin: 0; height: 580px }
  #link, #picture, #field { position: absolute; left: 40px }
  #link { top: 30px; font-size: 32px } #picture { top: 120px } #field { top: 260px; width: 240px; height: 32px }
</style>
<a id="link" href="/elsewhere">a link somewhere</a>
<img id="picture" width="80" height="80" alt="a picture"
  src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==">
<input id="field" value="some words to edit">
<script>window.menus = 0; addEventListener('contextmenu', () => { menus += 1; });</script>)HTML";

TEST_F(WebGuard, ContextMenuKeepsOnlyEditingInAField) {
  server.http().Get(
      "/menus", [](const httplib::Request&, httplib::Response& res) { res.set_content(kMenuDocument, "text/html"); });
  MenuTrace trace;
  guest = std::make_unique<GuestView>(context(), server.url("/menus"), traced_menus(trace));
  ASSERT_TRUE(guest->wait_until("document.getElementById('picture').complete"));
  const std::set<int> editing = {
      WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,
      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
      WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
  };
  struct Case {
    const char* name;
    std::string selector;  // empty: the background
    bool editable;
  } cases[] = {
      {"a link", "#link", false},
      {"an image", "#picture", false},
      {"the background", "", false},
      {"a text field", "#field", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.editable) guest->run("const f = document.querySelector('#field'); f.focus(); f.select();");
    const auto [x, y] = c.selector.empty() ? std::pair{600, 500} : guest->centre_of(c.selector);
    const std::size_t before = trace.offered.size();
    guest->click(x, y, 3);
    ASSERT_TRUE(pump_until([&] { return trace.offered.size() > before; }, 10s)) << "no context menu came";
    const auto& offered = trace.offered.back();
    const auto& left = trace.left.back();
    EXPECT_FALSE(offered.empty());
    if (!c.editable) {
      EXPECT_FALSE(left.has_value()) << "a menu was shown: " << ::testing::PrintToString(*left);
      continue;
    }
    ASSERT_TRUE(left.has_value()) << "no menu in the field; offered " << ::testing::PrintToString(offered);
    for (int action : *left) {
      // NO_ACTION: a separator between two kept groups.
      EXPECT_TRUE(action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION || editing.contains(action))
          << "action " << action << " stayed";
    }
    for (int wanted :
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}) {
      EXPECT_NE(std::find(left->begin(), left->end(), wanted), left->end())
          << "action " << wanted << " was taken out; offered " << ::testing::PrintToString(offered);
    }
  }
}

}  // namespace
}  // namespace quiltane::test
