/*
 * Keeps the times of recent page stops to decide whether another reload is allowed, and words the
 * outcome for the user.
 */
#include "shell/page/page_crash_rule.h"

namespace quiltane {

std::string page_stop_reason(PageStop stop) {
  switch (stop) {
    case PageStop::Crashed:
      return "the web process crashed";
    case PageStop::OutOfMemory:
      return "the web process ran out of memory";
    case PageStop::EndedByProgram:
      return "the web process was ended";
  }
  return "the web process stopped";
}

bool PageCrashCount::reload_after(Clock::time_point now) {
  if (given_up_) return false;
  while (!recent_.empty() && now - recent_.front() >= kWithin) recent_.pop_front();
  recent_.push_back(now);
  // The stop just added counts too. With kMost 3 and kWithin 10 minutes, stops at minutes 0, 4 and
  // 9 give up at the third; at 0, 4 and 10 the first has aged out, two remain and the page
  // reloads. Once set, given_up_ is never cleared.
  if (static_cast<int>(recent_.size()) >= kMost) given_up_ = true;
  return !given_up_;
}

std::string page_restarting_text(const std::string& reason) {
  return "Restarting the page after it stopped (" + reason + ")";
}

std::string page_given_up_text(const std::string& reason) {
  return "Not earning: the page stopped " + std::to_string(PageCrashCount::kMost) + " times within " +
         std::to_string(PageCrashCount::kWithin.count()) + " minutes (" + reason +
         "); quit ORVIK Quiltane and start it again";
}

std::string page_reloaded_note(const std::string& reason, bool resumes) {
  return "The page stopped (" + reason + ") and was reloaded" + (resumes ? "; earning resumes." : ".");
}

}  // namespace quiltane
