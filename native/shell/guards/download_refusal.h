#pragma once
// No web view of the program saves a file: every download a context starts
// (a link with `download`, an attachment, a response the view cannot show)
// is cancelled as it starts, and its destination is never chosen.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace quiltane {

// `report` gets the lines that tell of refused downloads (download_note.h:
// "Wallet tried to download NAME; nothing was saved" at once, then at most
// one line per app each `period`, with a count), on the main thread. It is
// kept as long as the context.
void refuse_downloads(WebKitWebContext* context, std::chrono::milliseconds period,
                      std::function<void(const std::string&)> report);

// The name the lines give a download of `view` ("Ask"); a view without one
// is "A web app".
void name_download_source(WebKitWebView* view, const char* name);

}  // namespace quiltane
