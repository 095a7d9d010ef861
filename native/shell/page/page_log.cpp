/*
 * Passes log lines to the page's control entry, keeping them in order in a list until that entry
 * is attached.
 */
#include "shell/page/page_log.h"

#include <cstdio>
#include <utility>

namespace quiltane {

void PageLog::attach(PageControl& control) {
  if (control_ != nullptr) return;
  control_ = &control;
  for (const auto& line : std::exchange(waiting_, {})) send(line);
}

void PageLog::write(std::string text, std::string kind) {
  Line line{std::move(text), std::move(kind)};
  if (control_ == nullptr) {
    waiting_.push_back(std::move(line));
    return;
  }
  send(line);
}

void PageLog::send(const Line& line) {
  // The callback holds its own copy of the text, because the answer can come after `line` is gone;
  // a failed write is reported on stderr and not retried.
  control_->ask({{"cmd", "log"}, {"text", line.text}, {"kind", line.kind}}, PageControl::kLoadLimit,
                [text = line.text](auto answer) {
                  if (!answer)
                    std::fprintf(stderr, "activity log: could not write \"%s\": %s\n", text.c_str(),
                                 answer.error().c_str());
                });
}

}  // namespace quiltane
