// The close notice: its own id beside the page's news, and words that follow
// the worker's state as the page reported it.
#include "shell/desktop/notice_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quiltane {
namespace {

// Asks close_notice for the notice of several worker states, compares each title whole and
// searches the body for phrases. The ids are compared with EXPECT_STRNE, by their characters and
// not by address.
TEST(NoticeText, TheCloseNoticeHasAnIdOfItsOwn) { EXPECT_STRNE(kCloseNoticeId, kNoticeId); }

TEST(NoticeText, TheCloseNoticeFollowsTheState) {
  // With an empty doing the title falls back to the state's own word, "waiting"; otherwise the
  // doing text alone follows the colon.
  struct Case {
    std::string state, doing, title;
  } cases[] = {
      {"earning", "earning", "ORVIK Quiltane is still earning"},
      {"waiting", "waiting for the coordinator", "ORVIK Quiltane is still running: waiting for the coordinator"},
      {"waiting", "waiting for the local model server",
       "ORVIK Quiltane is still running: waiting for the local model server"},
      {"paused", "paused: running on battery power",
       "ORVIK Quiltane is still running: paused: running on battery power"},
      {"waiting", "", "ORVIK Quiltane is still running: waiting"},
  };
  for (const Case& c : cases) {
    const CloseNotice notice = close_notice(c.state, c.doing);
    EXPECT_EQ(notice.title, c.title) << c.state << " / " << c.doing;
    EXPECT_NE(notice.body.find("orvik-quiltane --quit"), std::string::npos) << "it says how to stop: " << notice.body;
  }
  EXPECT_NE(close_notice("earning", "earning").body.find("keeps it earning"), std::string::npos);
  // The body may not hold the word in any phrase, so wording shared between the states has to do
  // without "earning".
  EXPECT_EQ(close_notice("waiting", "waiting for the coordinator").body.find("earning"), std::string::npos)
      << "a worker that waits is not said to earn";
}

}  // namespace
}  // namespace quiltane
