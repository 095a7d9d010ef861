#pragma once
// The page harness: the real shell (same app scheme, same web-view set-up,
// same bridge and commands) in a real WebKitGTK web view, under the display the
// test runs with (Xvfb). Tests evaluate script in the page and wait on
// conditions with a deadline, never on fixed sleeps.
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/dispatch/command_table.h"
#include "shell/window/main_window.h"

namespace quiltane::test {

using namespace std::chrono_literals;

struct HarnessOptions {
  // The web view's data directory; empty: a fresh temporary one, removed at the end.
  std::filesystem::path data_dir;
  // Commands the bridge offers; null: the program's own.
  const bridge::CommandTable* commands = nullptr;
  // Show the window (needed for screenshots and layout checks).
  bool show = true;
  int width = 0, height = 0;  // 0: the configured size
  // The window's navigation guard; off only for tests of the bridge's own
  // access rule, which need a foreign document in the top frame.
  bool navigation_guard = true;
  // Serve the page with its Content-Security-Policy. Off only for the tests
  // of the navigation guard's rules for frames: the policy lets no frame into
  // the page, and the guard is the wall behind it.
  bool page_policy = true;
  // The least time between two Activity-log lines about one app's refused
  // downloads; the program's minute unless a test shortens it.
  std::chrono::milliseconds download_lines = std::chrono::minutes(1);
  // Web process extensions to load (benchmarks); empty: none.
  std::filesystem::path web_extensions_dir;
};

// A press and release of mouse `button` at (x, y) in `view`, delivered as GTK
// delivers a person's click, so the document sees a user gesture.
void click_at(WebKitWebView* view, int x, int y, guint button = 1);

class PageHarness {
 public:
  explicit PageHarness(HarnessOptions options = {});
  ~PageHarness();
  PageHarness(const PageHarness&) = delete;
  PageHarness& operator=(const PageHarness&) = delete;

  // Runs `body` as the body of an async function in the page's top document
  // (or in the top document of `in`, a web app's view) and gives its awaited
  // result as JSON (undefined gives null), or the text of what it threw.
  std::expected<nlohmann::json, std::string> try_run(const std::string& body, std::chrono::milliseconds timeout = 15s,
                                                     WebKitWebView* in = nullptr);
  // As try_run; a thrown error fails the test and gives null.
  nlohmann::json run(const std::string& body, std::chrono::milliseconds timeout = 15s, WebKitWebView* in = nullptr);

  // Polls `expression` in the page until it is truthy. False at the deadline.
  bool wait_until(const std::string& expression, std::chrono::milliseconds timeout = 10s);

  // Runs the main loop for `duration`, for tests that must show that something
  // does NOT happen within a time.
  void pump(std::chrono::milliseconds duration);

  // Reloads the page and waits for it to be loaded again.
  void reload();

  // A click of the first mouse button at (x, y) in the page's web view (or in
  // `in`), delivered as GTK delivers a person's click, so the document sees a
  // user gesture.
  void click(int x, int y, WebKitWebView* in = nullptr);

  // Errors the page reported: uncaught errors, unhandled rejections,
  // console.error, and its policy's refusals (securitypolicyviolation).
  std::vector<std::string> page_errors();

  WebKitWebView* view() const { return window_->view; }
  const bridge::Bridge* bridge() const { return window_->bridge.get(); }
  // The web apps' views over the page (shown by the page's `show_app`).
  AppViews& apps() const { return *window_->apps; }
  GtkWidget* window() const { return window_->window; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  void wait_for_load();

  std::filesystem::path data_dir_;
  bool own_data_dir_ = false;
  std::unique_ptr<bridge::CommandTable> own_commands_;
  std::unique_ptr<MainWindow> window_;
  // The window the harness's own `show_app` reaches, while it is there.
  std::shared_ptr<MainWindow*> shown_window_ = std::make_shared<MainWindow*>(nullptr);
  bool loaded_ = false;
};

// Runs the main loop until `condition` holds, for conditions outside the page
// (what a loopback server or the keyring has seen, a file on disk). False at
// the deadline. Needs no page: it also serves after a window has closed.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// Makes a fresh temporary directory.
std::filesystem::path make_temp_dir(const std::string& prefix = "quiltane-test");

// The files under `dir` (recursively, any content) that hold `ascii` as UTF-8,
// UTF-16LE or UTF-16BE text (WebKit keeps local storage values as UTF-16):
// what the web view has written to its data directory.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& ascii);

}  // namespace quiltane::test
