#pragma once
// Lines the native side writes in the page's Activity log, through the
// page's control entry (`{ cmd: "log", text, kind }`, page_control.h). Lines
// written before a page is named, or before it has loaded, wait for it.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/page_control.h"

namespace quiltane {

class PageLog {
 public:
  PageLog() = default;
  ~PageLog();
  PageLog(const PageLog&) = delete;
  PageLog& operator=(const PageLog&) = delete;

  // The page whose log shows the lines; the lines waiting go to it.
  void attach(WebKitWebView* page);

  // One line; `kind` is the log line's class: "ok", "er", "in" or "t".
  void write(std::string text, std::string kind);

 private:
  struct Line {
    std::string text;
    std::string kind;
  };
  void send(const Line& line);

  WebKitWebView* page_ = nullptr;  // held: the control's signal is taken off it last
  std::unique_ptr<PageControl> control_;
  std::vector<Line> waiting_;
};

}  // namespace quiltane
