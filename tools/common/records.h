#pragma once
// Small pieces shared by the servers' request logs: a JSON-lines file that
// is flushed per line, header maps as JSON, clocks and an interruptible
// delay.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <mutex>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quiltane::tools {

// Appends one compact JSON document per line; each line is flushed so that
// a reader (a test, `tail -f`) sees it as soon as the request is recorded.
class JsonLinesFile {
 public:
  JsonLinesFile() = default;
  JsonLinesFile(const JsonLinesFile&) = delete;
  JsonLinesFile& operator=(const JsonLinesFile&) = delete;
  ~JsonLinesFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  std::expected<void, std::string> open(const std::string& path) {
    if (path.empty()) return {};
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) return std::unexpected("cannot open " + path + " for appending");
    return {};
  }

  // Takes nlohmann::json or nlohmann::ordered_json; the latter keeps the
  // fields in the order they were written.
  template <class Json>
  void append(const Json& record) {
    if (file_ == nullptr) return;
    const std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

inline std::string ascii_lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The request's headers with lower-case names, as they came over the wire.
// httplib's own bookkeeping entries (REMOTE_ADDR and the like) are left out;
// a repeated header keeps its values joined with ", ".
inline nlohmann::json headers_json(const httplib::Headers& headers) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    const std::string key = ascii_lower(name);
    if (out.contains(key)) {
      out[key] = out[key].get<std::string>() + ", " + value;
    } else {
      out[key] = value;
    }
  }
  return out;
}

// The raw query of the request target, exactly as sent (no decoding).
inline std::string raw_query(const httplib::Request& req) {
  const auto mark = req.target.find('?');
  return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

inline long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits up to `ms` milliseconds, or less when `cancel` is called: a server
// that is being stopped does not sit out its injected delays.
class Delay {
 public:
  void wait(int ms) {
    if (ms <= 0) return;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_; });
  }
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace quiltane::tools
