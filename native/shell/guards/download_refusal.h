#pragma once
// No web view of the program saves a file: every download a context starts
// (a link with `download`, an attachment, a response the view cannot show)
// is cancelled as it starts, and its destination is never chosen.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace quiltane {

// `report` gets one line per refused download ("a web app tried to download
// NAME; nothing was saved", download_note.h), on the main thread. It is kept
// as long as the context.
void refuse_downloads(WebKitWebContext* context, std::function<void(const std::string&)> report);

}  // namespace quiltane
