#pragma once
// The page store: the page's files, Brotli-compressed at build time and
// compiled into the program. Read-only; every look-up unpacks afresh.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quiltane {

struct StoredFile {
  std::string_view key;                  // "/index.html"
  std::span<const std::uint8_t> brotli;  // the file's bytes, compressed
  // The Content-Security-Policy the file is served with; empty: none.
  std::string_view policy = {};
};

class PageStore {
 public:
  explicit PageStore(std::span<const StoredFile> files) : files_(files) {}

  // The unpacked bytes stored under `key` in a fresh buffer, or nothing when no
  // file has that key or its stored bytes cannot be unpacked.
  std::optional<std::vector<std::uint8_t>> look_up(std::string_view key) const;

  // The policy stored with the file under `key`; empty when it has none or
  // there is no such file.
  std::string_view policy_of(std::string_view key) const;

  // Every stored file.
  std::span<const StoredFile> files() const { return files_; }

  // "index.html" -> "/index.html"; a path that begins with "/" stays as it is.
  static std::string key_from_path(std::string_view path);

 private:
  std::span<const StoredFile> files_;
};

// The store generated from the page source directory when the program is built.
const PageStore& embedded_page_store();

}  // namespace quiltane
