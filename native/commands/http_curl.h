#pragma once
// Owners for libcurl's C handles, and the one place where easy-handle options
// are set and their results checked.
#include <memory>
#include <string>
#include <type_traits>

#include <curl/curl.h>

namespace quiltane::commands::http {

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A new easy handle (libcurl's global state is set up on first use), or null.
[[nodiscard]] EasyHandle make_easy_handle();

// A list of raw header lines for CURLOPT_HTTPHEADER.
class HeaderList {
 public:
  // False when libcurl could not copy the line; the list is then unchanged.
  [[nodiscard]] bool append(const std::string& line);
  [[nodiscard]] curl_slist* get() const noexcept { return list_.get(); }

 private:
  struct Deleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, Deleter> list_;
};

// Sets options on one easy handle. The first failure is kept and every later
// call is skipped, so a block of settings is checked once at its end.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* handle) noexcept : handle_(handle) {}

  template <typename T>
  EasyOptions& set(CURLoption option, T value) {
    // libcurl reads option values through varargs: integers must be long or
    // curl_off_t, never int or bool.
    static_assert(!std::is_same_v<T, int> && !std::is_same_v<T, bool>, "pass integer options as long or curl_off_t");
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(handle_, option, value);
    return *this;
  }

  [[nodiscard]] CURLcode result() const noexcept { return result_; }

 private:
  CURL* handle_;
  CURLcode result_ = CURLE_OK;
};

}  // namespace quiltane::commands::http
