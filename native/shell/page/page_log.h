#pragma once
// Lines the native side writes in the page's Activity log, through the
// page's control entry (`{ cmd: "log", text, kind }`, page_control.h). Lines
// written before the control is given wait for it; the control itself holds
// requests until the page has loaded.
#include <string>
#include <vector>

#include "shell/page/page_control.h"

namespace quiltane {

class PageLog {
 public:
  // The page's control entry, which must outlive this log; the lines waiting
  // go to it.
  void attach(PageControl& control);

  // One line; `kind` is the log line's class: "ok", "er", "in" or "t".
  void write(std::string text, std::string kind);

 private:
  struct Line {
    std::string text;
    std::string kind;
  };
  void send(const Line& line);

  PageControl* control_ = nullptr;
  std::vector<Line> waiting_;
};

}  // namespace quiltane
