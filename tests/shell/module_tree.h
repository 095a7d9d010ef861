#pragma once
// A tree of files in a fresh temporary directory, removed with the object:
// the page's module trees that the bundle tests are made of.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace quiltane::testing {

using Files = std::map<std::string, std::string>;  // path below the root -> text

class ModuleTree {
 public:
  explicit ModuleTree(const Files& files) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quiltane-modules-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    for (const auto& [path, text] : files) {
      std::filesystem::create_directories((root_ / path).parent_path());
      std::ofstream(root_ / path, std::ios::binary) << text;
    }
  }
  ~ModuleTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ModuleTree(const ModuleTree&) = delete;
  ModuleTree& operator=(const ModuleTree&) = delete;

  std::filesystem::path operator/(const std::string& path) const { return root_ / path; }

 private:
  std::filesystem::path root_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quiltane::testing
