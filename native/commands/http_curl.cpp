#include "commands/http_curl.h"

#include <mutex>

namespace quiltane::commands::http {

EasyHandle make_easy_handle() {
  static std::once_flag initialised;
  static CURLcode init_result = CURLE_OK;
  std::call_once(initialised, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return nullptr;
  return EasyHandle(curl_easy_init());
}

bool HeaderList::append(const std::string& line) {
  curl_slist* extended = curl_slist_append(list_.get(), line.c_str());
  if (extended == nullptr) return false;
  // curl_slist_append returns the head it was given, or a new head when the
  // list was empty.
  if (!list_) list_.reset(extended);
  return true;
}

}  // namespace quiltane::commands::http
