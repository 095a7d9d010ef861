/*
 * Gathers the addresses of configuration and page store, copying neither.
 */
#include "shell/window/app_context.h"

namespace quiltane {

AppContext build_app_context() { return {&config::app_config(), &embedded_page_store()}; }

}  // namespace quiltane
