#pragma once
// Where the web view keeps its data (local storage, cookies, caches).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quiltane {

// What the data-directory rule reads from the process's environment.
struct HomeEnvironment {
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME, if set
  std::optional<std::string> home;           // HOME, if set
  std::optional<std::string> passwd_home;    // the user database's home directory
};

HomeEnvironment current_home_environment();

// XDG_DATA_HOME when it is an absolute path, else HOME (or, when HOME is unset
// or empty, the user database's home) + ".local/share"; then the identifier.
// Nothing when no home directory can be found at all.
std::optional<std::filesystem::path> data_directory(const HomeEnvironment& env, std::string_view identifier);

// Creates `dir` and any missing parents with mode 0700 (the directory holds
// cookies and the payout address). Existing directories are left as they are.
std::expected<void, std::string> ensure_directory(const std::filesystem::path& dir);

}  // namespace quiltane
