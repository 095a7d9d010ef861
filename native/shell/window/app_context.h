#pragma once
// The application context: the configuration and the page store, built once
// at start-up and handed to the shell.
#include "shell/config/app_config.h"
#include "shell/page/page_store.h"

namespace quiltane {

struct AppContext {
  const config::AppConfig* config;
  const PageStore* store;
};

AppContext build_app_context();

}  // namespace quiltane
