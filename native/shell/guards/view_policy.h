#pragma once
// What every web view of the program allows the document in it: no
// permission of any kind (location, notifications, camera, microphone,
// screen, clipboard, pointer lock, media keys, device list, storage access),
// and a context menu with the editing actions of a text field only.
#include <webkit2/webkit2.h>

namespace quiltane {

// Applies the rules to a view, for its life. Call before its first load.
void apply_view_policy(WebKitWebView* view);

}  // namespace quiltane
