#pragma once
// Registers the app scheme with a web context: every request on it is answered
// from the page store on a worker thread.
#include <webkit2/webkit2.h>

#include <cstddef>

#include "shell/page/page_store.h"

namespace quiltane {

// `store` must outlive the context. The scheme is display-isolated: only its
// own documents may load its pages, in a frame or otherwise.
void register_app_scheme(WebKitWebContext* context, const PageStore& store);

// How many requests on the app scheme have reached this process's handler:
// what tests see of loads that must never get to it.
std::size_t app_scheme_requests();

}  // namespace quiltane
