/*
 * Words the close notice from the worker's state: "earning" has fixed wording, and other states
 * show `doing`, or the state itself when that is empty, so "waiting" with nothing more ends in
 * "still running: waiting".
 */
#include "shell/desktop/notice_text.h"

namespace quiltane {

CloseNotice close_notice(const std::string& state, const std::string& doing) {
  CloseNotice notice;
  notice.title = state == "earning" ? std::string("ORVIK Quiltane is still earning")
                                    : "ORVIK Quiltane is still running: " + (doing.empty() ? state : doing);
  notice.body = std::string(state == "earning" ? "Closing the window keeps it earning in the background."
                                               : "Closing the window keeps it running in the background.") +
                " To stop it, choose Quit in its tray menu, press Ctrl+Q in its window, or run: orvik-quiltane --quit";
  return notice;
}

}  // namespace quiltane
