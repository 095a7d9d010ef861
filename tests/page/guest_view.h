#pragma once
// A second web view beside the page harness's, in a window of its own and on
// the same web context, as the window's web-app views are: the view policy
// applied (with the test's own signal handlers around it when it asks), a
// loopback document in it. Script runs in its top document; clicks reach it
// as GTK delivers a person's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "page_harness.h"

namespace quiltane::test {

struct GuestOptions {
  // Called before and after apply_view_policy: the test's own handlers, run
  // before and after the policy's.
  std::function<void(WebKitWebView*)> before_policy;
  std::function<void(WebKitWebView*)> after_policy;
  // Features the document may ask for (media capture with mock devices, …).
  std::function<void(WebKitSettings*)> settings;
};

class GuestView {
 public:
  GuestView(WebKitWebContext* context, const std::string& address, const GuestOptions& options = {});
  ~GuestView();
  GuestView(const GuestView&) = delete;
  GuestView& operator=(const GuestView&) = delete;

  WebKitWebView* view() const { return view_; }

  // Runs `body` as an async function's body in the top document.
  std::expected<nlohmann::json, std::string> try_run(const std::string& body);
  nlohmann::json run(const std::string& body);
  bool wait_until(const std::string& expression, std::chrono::milliseconds timeout = 10s);

  // The centre of the first element matching `selector`, in the view's coordinates.
  std::pair<int, int> centre_of(const std::string& selector);
  // A press and release of `button` at (x, y).
  void click(int x, int y, guint button = 1);

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace quiltane::test
