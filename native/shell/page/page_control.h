#pragma once
// Asking the page's control entry from the native side: the command line,
// the tray and quitting reach the worker only through it. The entry is a
// function of the page's top document, called in its own script world from
// here; no frame and no message of the page can make such a call.
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace quiltane {

class PageControl {
 public:
  // The page's answer, or why there is none.
  using Answer = std::function<void(std::expected<nlohmann::json, std::string>)>;

  explicit PageControl(WebKitWebView* view);
  ~PageControl();
  PageControl(const PageControl&) = delete;
  PageControl& operator=(const PageControl&) = delete;

  // Asks the page; `answer` is called once, on the main thread: with the
  // page's answer, or with an error when the page has not answered within
  // `limit` of being asked. Until the page has loaded, requests wait (up to
  // kLoadLimit) and are asked in order once it has.
  void ask(nlohmann::json request, std::chrono::milliseconds limit, Answer answer);

  static constexpr std::chrono::milliseconds kLoadLimit{30000};

  // The page has finished loading, and no other load has started since.
  bool loaded() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quiltane
