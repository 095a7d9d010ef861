/*
 * Runs a real shell window inside a test and drives the page in it by script and by synthetic
 * clicks. WebKit answers through the GLib main context, so every wait here ends up in spin_until,
 * which iterates that context until a condition or a deadline. The constructor builds the window
 * and waits for the load; after that, try_run carries each script to the page and its JSON result
 * back, and run, wait_until and page_errors build on it. It all happens on the thread that
 * iterates the default context.
 */
#include "page_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "shell/app/product_commands.h"
#include "shell/window/app_context.h"

namespace quiltane::test {

namespace {

// Collects what the page reports as errors, before any page script runs. A
// refusal by the page's Content-Security-Policy counts as one: the page must
// run under its policy without a single report.
constexpr const char* kErrorCatcher = R"JS((function () {
  const errors = [];
  Object.defineProperty(window, '__pageErrors', { value: errors });
  window.addEventListener('securitypolicyviolation', (e) => errors.push('policy violation: ' +
      e.violatedDirective + ' refused ' + (e.blockedURI || 'inline') +
      (e.sourceFile ? ' at ' + e.sourceFile + ':' + e.lineNumber : '') + (e.sample ? ': ' + e.sample : '')), true);
  window.addEventListener('error', (e) => errors.push('error: ' + (e.message || e.type) +
      (e.filename ? ' at ' + e.filename + ':' + e.lineno : '')));
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled rejection: ' + String(e.reason)));
  const consoleError = console.error.bind(console);
  console.error = function (...args) { errors.push('console.error: ' + args.map(String).join(' ')); consoleError(...args); };
})();)JS";

// Runs the default main context until `done` or the deadline.
template <typename Done>
bool spin_until(Done done, std::chrono::milliseconds timeout) {
  // The loop blocks in g_main_context_iteration, so the timer is what wakes it when nothing else
  // happens. `done` is checked once before any iteration and then after each one; a change that
  // dispatches no source goes unnoticed until something else wakes the loop.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool expired = false;
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  // The timer holds a pointer to the local `expired`, so it must not outlive this call. Once it
  // has fired, G_SOURCE_REMOVE has already destroyed it, and removing it again would make GLib log
  // a critical message.
  if (!expired) g_source_remove(timer);
  return done() || std::chrono::steady_clock::now() < deadline;
}

// The slot one script call fills in. `done` is set last, after `result`, and is what try_run waits
// on.
struct JsCall {
  bool done = false;
  std::expected<nlohmann::json, std::string> result = std::unexpected(std::string("not finished"));
};

void js_done_cb(GObject* source, GAsyncResult* res, gpointer data) {
  auto* call = static_cast<JsCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value == nullptr) {
    call->result = std::unexpected(std::string(error ? error->message : "script failed"));
    if (error) g_error_free(error);
  } else {
    // Undefined has no JSON form, so it is mapped to null before any conversion.
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
      call->result = nlohmann::json(nullptr);
    } else {
      char* text = jsc_value_to_json(value, 0);
      // With exceptions turned off, parse gives a discarded value on bad input, so nothing is
      // thrown through the C frames that called this callback. A null `text` becomes JSON null,
      // which is not discarded, so the message below never reads a null pointer.
      call->result = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json(nullptr);
      // A string with half a surrogate pair, for one, has no JSON form here.
      if (call->result->is_discarded()) {
        call->result = std::unexpected("the result is not valid JSON: " + std::string(text).substr(0, 300));
      }
      g_free(text);
    }
    g_object_unref(value);
  }
  call->done = true;
}

}  // namespace

bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Short slices make the condition get looked at about every 20 ms even if no main loop event
    // comes, as when another process writes a file.
    spin_until([] { return false; }, 20ms);
  }
  return true;
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so the string it is given must be writable and
  // afterwards holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& ascii) {
  std::string le;
  for (char c : ascii) le += {c, '\0'};
  // Big-endian is the little-endian text moved by one byte: "ab" is 61 00 62 00 in `le`, and a
  // zero in front with the last zero dropped gives 00 61 00 62. This holds for ASCII only, where
  // each high byte is zero.
  const std::string be = std::string(1, '\0') + le.substr(0, le.size() - 1);
  std::vector<std::string> found;
  std::error_code ec;
  // Errors go to `ec` and do not throw: a missing directory gives an empty list, and a failed step
  // ends the walk with what was found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(ascii) != std::string::npos || bytes.find(le) != std::string::npos ||
        bytes.find(be) != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

PageHarness::PageHarness(HarnessOptions options) : data_dir_(options.data_dir) {
  if (data_dir_.empty()) {
    data_dir_ = make_temp_dir("quiltane-page");
    own_data_dir_ = true;
  }
  // A caller's table is passed on by reference, with no copy made here.
  const bridge::CommandTable* commands = options.commands;
  if (commands == nullptr) {
    own_commands_ = std::make_unique<bridge::CommandTable>(product_commands());
    // The tabs' choice of a web app's view, as the program has it; a call
    // that arrives after this window has gone finds none.
    add_show_app_command(*own_commands_,
                         [shown = shown_window_] { return *shown != nullptr ? (*shown)->apps.get() : nullptr; });
    commands = own_commands_.get();
  }
  // Built by the first harness and shared by all later ones in the process. The unpoliced context
  // points at a store that is static as well, so that pointer stays valid.
  static const AppContext context = build_app_context();
  // The same files, served without their policy.
  static const std::vector<StoredFile> unpoliced = [] {
    std::vector<StoredFile> files(embedded_page_store().files().begin(), embedded_page_store().files().end());
    for (auto& file : files) file.policy = {};
    return files;
  }();
  static const PageStore unpoliced_store(unpoliced);
  static const AppContext unpoliced_context{context.config, &unpoliced_store};
  WindowOptions window_options;
  window_options.data_dir = data_dir_;
  window_options.extra_start_scripts = {kErrorCatcher};
  window_options.guard_navigation = options.navigation_guard;
  window_options.download_lines = options.download_lines;
  if (!options.web_extensions_dir.empty()) window_options.web_extensions_dir = options.web_extensions_dir;
  window_ = create_main_window(options.page_policy ? context : unpoliced_context, *commands, window_options);
  *shown_window_ = window_.get();
  // The height is read only when the width is above 0, and gtk_window_resize wants both positive,
  // so a test sets both or neither.
  if (options.width > 0) gtk_window_resize(GTK_WINDOW(window_->window), options.width, options.height);
  if (options.show) gtk_widget_show_all(window_->window);
  wait_for_load();
}

PageHarness::~PageHarness() {
  *shown_window_ = nullptr;
  // The shared pointer is cleared before the window goes, so a late `show_app` finds null and not
  // a dead window. The data directory is removed last, after the view that writes to it.
  window_.reset();
  // Let WebKit finish tearing the view down before the next test starts one.
  spin_until([] { return false; }, 50ms);
  if (own_data_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
  }
}

void PageHarness::wait_for_load() {
  // A view that has not begun its first load is also "not loading", so the URI is checked too. The
  // assertions return from this function only: after a failure the constructor or reload() still
  // runs on, with the test marked as failed.
  const bool loaded = spin_until(
      [this] {
        return !webkit_web_view_is_loading(window_->view) && webkit_web_view_get_uri(window_->view) != nullptr;
      },
      60s);
  ASSERT_TRUE(loaded) << "the page did not load";
  ASSERT_TRUE(wait_until("document.readyState === 'complete'", 60s)) << "the page did not finish loading";
}

std::expected<nlohmann::json, std::string> PageHarness::try_run(const std::string& body,
                                                                std::chrono::milliseconds timeout, WebKitWebView* in) {
  // On a timeout this function drops its reference while the script keeps running, as no
  // cancellable is passed. The callback then writes into a JsCall kept alive by `holder`, and
  // deletes the holder itself.
  auto call = std::make_shared<JsCall>();
  // The callback may outlive a timed-out wait: it owns a reference to the call.
  auto* holder = new std::shared_ptr<JsCall>(call);
  // The null world name selects the page's own script world, which is why scripts see the page's
  // globals, `__pageErrors` among them.
  webkit_web_view_call_async_javascript_function(
      in != nullptr ? in : window_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* held = static_cast<std::shared_ptr<JsCall>*>(data);
        js_done_cb(source, res, held->get());
        delete held;
      },
      holder);
  if (!spin_until([&] { return call->done; }, timeout)) {
    return std::unexpected("script did not finish within " + std::to_string(timeout.count()) + " ms: " + body);
  }
  return call->result;
}

nlohmann::json PageHarness::run(const std::string& body, std::chrono::milliseconds timeout, WebKitWebView* in) {
  auto result = try_run(body, timeout, in);
  if (!result) {
    // A non-fatal failure, so the test goes on with null, the same value a script returning
    // nothing gives.
    ADD_FAILURE() << "script failed: " << result.error() << "\n  script: " << body;
    return nullptr;
  }
  return *result;
}

bool PageHarness::wait_until(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // `!!` turns any value into a boolean, so the expression need not have a JSON form. A promise
    // is truthy at once; write `await` inside the expression to test what it resolves to. A
    // throwing expression counts as not yet true.
    auto value = try_run("return !!(" + expression + ");", 5s);
    if (value && *value == true) return true;
    // The deadline is checked only between tries, and one try may take 5 s: with a 10 s timeout, a
    // try begun at 9.9 s can end near 14.9 s.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(20ms);
  }
}

void PageHarness::pump(std::chrono::milliseconds duration) {
  spin_until([] { return false; }, duration);
}

void PageHarness::reload() {
  webkit_web_view_reload(window_->view);
  // Without this wait, wait_for_load could see the old document, still idle and complete, and
  // return before the reload had begun.
  spin_until([this] { return webkit_web_view_is_loading(window_->view); }, 2s);
  wait_for_load();
}

void PageHarness::click(int x, int y, WebKitWebView* in) { click_at(in != nullptr ? in : window_->view, x, y); }

std::vector<std::string> PageHarness::page_errors() {
  auto value = try_run("return window.__pageErrors || [];");
  // A failed read is returned as an entry, so a test expecting an empty list fails. The errors
  // live in the document's window object, so read them before a reload().
  if (!value || !value->is_array()) return {"could not read the page's errors"};
  return value->get<std::vector<std::string>>();
}

void click_at(WebKitWebView* view, int x, int y, guint button) {
  GtkWidget* widget = GTK_WIDGET(view);
  // The GdkWindow exists only once the widget is realized, so the view has to be shown first.
  GdkWindow* target = gtk_widget_get_window(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  int root_x = 0;
  int root_y = 0;
  gdk_window_get_root_coords(target, x, y, &root_x, &root_y);
  const guint held = button == 1 ? GDK_BUTTON1_MASK : button == 3 ? GDK_BUTTON3_MASK : 0;
  for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    event->button.button = button;
    // GDK's state is that from just before the event: for button 1 the press carries 0 and the
    // release GDK_BUTTON1_MASK.
    event->button.state = type == GDK_BUTTON_RELEASE ? held : 0;
    gdk_event_set_device(event, pointer);
    // GTK handles the event before this returns, but the page runs in another process and reacts
    // later, so tests wait for the effect.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

}  // namespace quiltane::test
