#pragma once
// Registers the app scheme with a web context: every request on it is answered
// from the page store on a worker thread.
#include <webkit2/webkit2.h>

#include "shell/page_store.h"

namespace quiltane {

// `store` must outlive the context.
void register_app_scheme(WebKitWebContext* context, const PageStore& store);

}  // namespace quiltane
