#pragma once
// When the page's web process stops (killed, out of memory, a fault) the
// program reloads the page, and gives up after too many stops in a short
// time: a page that keeps stopping would otherwise restart forever. The
// words the program shows for it are here too. Pure: no GTK, no WebKit.
#include <chrono>
#include <deque>
#include <string>

namespace quiltane {

// Why the web process stopped, as WebKit tells it.
enum class PageStop { Crashed, OutOfMemory, EndedByProgram };

// The reason in a few words: "the web process crashed", …
std::string page_stop_reason(PageStop stop);

class PageCrashCount {
 public:
  using Clock = std::chrono::steady_clock;
  // The stop that makes this many within kWithin is the last one reloaded after.
  static constexpr int kMost = 3;
  static constexpr std::chrono::minutes kWithin{10};

  // Counts a stop at `now`: true when the page is to be reloaded, false
  // when this stop is the kMost-th within kWithin (and every one after it).
  bool reload_after(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
  bool given_up_ = false;
};

// The state shown in the tray and by --status while the page reloads:
// "Restarting the page after it stopped (REASON)".
std::string page_restarting_text(const std::string& reason);

// The state shown once the program has given up reloading.
std::string page_given_up_text(const std::string& reason);

// The Activity-log line of the reloaded page: why it was reloaded, and
// whether earning resumes.
std::string page_reloaded_note(const std::string& reason, bool resumes);

}  // namespace quiltane
