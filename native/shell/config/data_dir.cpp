/*
 * Finds the directory for the web view's data and creates it. current_home_environment gathers
 * what the process knows, and data_directory picks a path from that alone without touching the
 * disk, so the rule can be tried with made-up values. ensure_directory then makes the path exist.
 */
#include "shell/config/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quiltane {

namespace {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, which ends with this function, so the text is copied out.
  return std::string(result->pw_dir);
}

}  // namespace

HomeEnvironment current_home_environment() { return {env_var("XDG_DATA_HOME"), env_var("HOME"), passwd_home()}; }

std::optional<std::filesystem::path> data_directory(const HomeEnvironment& env, std::string_view identifier) {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is passed over as if unset, since its meaning would change with the
  // working directory.
  if (env.xdg_data_home && !env.xdg_data_home->empty() && env.xdg_data_home->front() == '/') {
    base = *env.xdg_data_home;
  } else if (env.home && !env.home->empty()) {
    base = std::filesystem::path(*env.home) / ".local/share";
  } else if (env.passwd_home && !env.passwd_home->empty()) {
    base = std::filesystem::path(*env.passwd_home) / ".local/share";
  } else {
    return std::nullopt;
  }
  return base / identifier;
}

std::expected<void, std::string> ensure_directory(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // Grows the path one component at a time, so /a/b is handled as /, /a and /a/b, and each parent
  // exists before its child is made.
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    // mkdir comes first and an existing entry is accepted afterwards, so another process making
    // the same directory in between does no harm. EEXIST is also given for a plain file, hence the
    // stat, which follows links and so accepts a link to a directory.
    if (mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) {
      struct stat st {};
      if (stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected("could not create data directory " + dir.string() + ": " + partial.string() +
                             " is not a directory");
    }
    return std::unexpected("could not create data directory " + dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace quiltane
