// When a stopped page is reloaded: every stop until the third within ten
// minutes, none from the third on; and the words shown for it.
#include "shell/page/page_crash_rule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quiltane {
namespace {

using namespace std::chrono_literals;
using Clock = PageCrashCount::Clock;

// Feeds lists of stop times to a PageCrashCount and collects its answers, then checks the texts
// made from a stop's reason. The caller supplies the times, so hours pass without waiting. An
// answer depends on the stops counted before it, so a case's times go in oldest first.
TEST(PageCrashRule, ReloadsUntilTheThirdStopWithinTenMinutes) {
  struct Case {
    const char* what;
    // A stop exactly ten minutes old no longer counts: with 0s, 5min and 10min two remain and the
    // page reloads, while at 10min - 1ms all three count. In the last case the stop at 3h is alone
    // in its window and still refused, so giving up is remembered.
    std::vector<Clock::duration> stops;  // since the first
    std::vector<bool> reloads;
  } cases[] = {
      {"one stop", {0s}, {true}},
      {"three at once", {0s, 1s, 2s}, {true, true, false}},
      {"the third just inside ten minutes", {0s, 5min, 10min - 1ms}, {true, true, false}},
      {"the first has aged out", {0s, 5min, 10min}, {true, true, true}},
      {"one a quarter-hour, for hours", {0s, 15min, 30min, 45min, 60min}, {true, true, true, true, true}},
      {"two, a long gap, two", {0s, 1min, 30min, 31min}, {true, true, true, true}},
      {"two, a long gap, three", {0s, 1min, 30min, 31min, 32min}, {true, true, true, true, false}},
      {"given up stays given up", {0s, 1s, 2s, 3h}, {true, true, false, false}},
  };
  const Clock::time_point start{};
  for (const Case& c : cases) {
    // A new count for each case, since one that has given up never reloads again.
    PageCrashCount count;
    std::vector<bool> got;
    for (Clock::duration at : c.stops) got.push_back(count.reload_after(start + at));
    EXPECT_EQ(got, c.reloads) << c.what;
  }
}

TEST(PageCrashRule, TheWordsNameTheReason) {
  const std::string reason = page_stop_reason(PageStop::Crashed);
  EXPECT_EQ(reason, "the web process crashed");
  EXPECT_EQ(page_stop_reason(PageStop::OutOfMemory), "the web process ran out of memory");
  EXPECT_EQ(page_restarting_text(reason), "Restarting the page after it stopped (the web process crashed)");
  EXPECT_EQ(page_reloaded_note(reason, true),
            "The page stopped (the web process crashed) and was reloaded; earning resumes.");
  EXPECT_EQ(page_reloaded_note(reason, false), "The page stopped (the web process crashed) and was reloaded.");
  EXPECT_EQ(page_given_up_text(reason),
            "Not earning: the page stopped 3 times within 10 minutes (the web process crashed); quit ORVIK Quiltane "
            "and start it again");
}

}  // namespace
}  // namespace quiltane
