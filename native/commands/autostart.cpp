/*
 * Treats one desktop file in the user's configuration as the switch for starting this program at
 * login, so each question about the state goes back to the disk. The command functions at the end
 * work out the entry's path from the environment first, then read, replace or remove the file
 * there. Writing runs as a chain: find the running binary, check who could alter it, pick the name
 * or path to launch, escape it for Exec, build the text, swap the file in by rename. Reading
 * relies on one small line parser that the enabled check and the Exec lookup share. Errors travel
 * upwards as text, and autostart_get and autostart_set turn them into command errors.
 */
#include "commands/autostart.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef QUILTANE_INSTALLED_PROGRAMS
// A build may define this as paths joined by ':', the form installed_programs() splits.
#define QUILTANE_INSTALLED_PROGRAMS ""
#endif

namespace quiltane::autostart {

namespace {

// An unset variable gives nullopt and one set to nothing gives an empty string, so entry_path
// tests for both.
std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> passwd_home() {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, hence the fixed fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; only the null result tells that case
  // apart.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer, so the text has to be copied out before returning.
  return std::string(result->pw_dir);
}

std::string failure(const std::string& what, const std::filesystem::path& path, int error) {
  return "could not " + what + " " + path.string() + ": " + std::strerror(error);
}

// Creates `dir` and its missing parents with mode 0700.
std::expected<void, std::string> make_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // The root always exists, so the walk starts creating below it: for /home/ana/.config it tries
    // /home, /home/ana, then /home/ana/.config.
    if (partial == partial.root_path()) continue;
    if (mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    const int error = errno;
    struct stat st {};
    // An existing directory is the normal case, and stat follows links, so a link to a directory
    // passes too. Trying mkdir first also copes with another process creating the directory at the
    // same moment.
    if (error == EEXIST && stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means that something other than a usable directory has the name, which ENOTDIR
    // tells the user more plainly than "File exists".
    return std::unexpected(failure("create", partial, error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

// Returns a view into `text`, so it is valid only as long as the caller's text. Dropping '\r' lets
// files with CRLF line ends parse like the others.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A boolean value as GLib's key-file reader takes it (GNOME's session reads
// autostart entries with it): "true" or "1", "false" or "0". Anything else is
// no boolean, and the key keeps its default.
std::optional<bool> boolean_value(std::string_view value) {
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return std::nullopt;
}

// Characters that make an Exec argument need quotes (freedesktop.org's
// desktop entry format, its section on the Exec key).
bool reserved(char c) { return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos; }

}  // namespace

ConfigEnvironment current_config_environment() { return {env_var("XDG_CONFIG_HOME"), env_var("HOME"), passwd_home()}; }

std::optional<std::filesystem::path> entry_path(const ConfigEnvironment& env) {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is passed over as if unset. HOME comes next, and the account's own
  // directory counts only when HOME is unset or empty.
  if (env.xdg_config_home && !env.xdg_config_home->empty() && env.xdg_config_home->front() == '/') {
    config = *env.xdg_config_home;
  } else if (env.home && !env.home->empty()) {
    config = std::filesystem::path(*env.home) / ".config";
  } else if (env.passwd_home && !env.passwd_home->empty()) {
    config = std::filesystem::path(*env.passwd_home) / ".config";
  } else {
    return std::nullopt;
  }
  return config / "autostart" / kEntryName;
}

std::string program_to_start(const std::filesystem::path& running,
                             const std::vector<std::filesystem::path>& installed) {
  std::error_code error;
  // The weak form accepts a path whose last parts do not exist; if resolving still fails, the path
  // is compared as given.
  const auto resolved = std::filesystem::weakly_canonical(running, error);
  const auto& self = error ? running : resolved;
  for (const auto& candidate : installed) {
    if (candidate.empty()) continue;
    std::error_code candidate_error;
    // canonical needs the file to exist, so an installed copy that is absent gives an error and is
    // skipped rather than ending the search.
    const auto target = std::filesystem::canonical(candidate, candidate_error);
    if (!candidate_error && target == self) return std::string(kProgramName);
  }
  return self.string();
}

std::expected<std::string, std::string> exec_value(std::string_view program) {
  if (program.empty()) return std::unexpected(std::string("the program has no path"));
  // The length is passed because a string_view need not end in NUL; with an explicit length, GLib
  // also rejects NUL bytes inside the text.
  if (!g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr)) {
    return std::unexpected("the program's path " + std::string(program) + " is not UTF-8");
  }
  bool quote = false;
  for (const char c : program) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f) {
      return std::unexpected(std::string("the program's path holds control characters"));
    }
    // Quoting is settled for the whole path before any output, since the loop below escapes '"',
    // '`', '$' and '\' only inside quotes.
    if (reserved(c) || c == '\r') quote = true;
  }

  // First the argument as the Exec rules want it, then the string escapes
  // that every value of a desktop file goes through.
  std::string argument;
  if (quote) argument += '"';
  for (const char c : program) {
    // A single '%' would begin a field code such as %f, quoted or not.
    if (c == '%') {
      argument += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      argument += '\\';
      argument += c;
    } else {
      argument += c;
    }
  }
  if (quote) argument += '"';

  // The second layer doubles the backslashes the first one added: /opt/a$b becomes "/opt/a\$b" as
  // an argument and "/opt/a\\$b" in the file. A backslash in the path ends up as four. A line
  // break becomes the two characters \n, so it cannot end the Exec line early.
  std::string value;
  for (const char c : argument) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string entry_text(std::string_view exec) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=ORVIK Quiltane\n"
      "Comment=Lend a local language model to the Quiltane network\n"
      "Exec=";
  // `exec` must already be escaped by exec_value. The option follows any closing quote as an
  // argument of its own, and being last on the line is what starts_in_background looks for.
  text += exec;
  text += ' ';
  text += kBackgroundOption;
  text +=
      "\n"
      "Icon=network.orvik.quiltane\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return text;
}

namespace {

// Calls `visit(key, value)` for each key of the entry's [Desktop Entry]
// group, in order, both trimmed; comments and other groups are skipped.
template <typename Visit>
void for_each_entry_key(std::string_view text, Visit visit) {
  bool in_entry = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    // find gives npos on a last line without a line break; min turns that into the end of the
    // text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      // Any other group header switches the flag off again, and keys before the first header are
      // ignored.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || line.starts_with('#')) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Only the first '=' splits the line, so a value may hold more of them.
    visit(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
  }
}

}  // namespace

namespace {

// The items of a desktop entry's string list: separated by ';', the last
// one ending in ';' or not; "\;" is a ';' inside an item.
std::vector<std::string> string_list(std::string_view value) {
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The character after a backslash is taken literally, so "a\;b;c" gives "a;b" and "c". A lone
    // backslash at the very end is kept as it is.
    if (value[i] == '\\' && i + 1 < value.size()) {
      item += value[++i];
    } else if (value[i] == ';') {
      items.push_back(std::move(item));
      // A moved-from string has no guaranteed content, so it is emptied before the next item.
      item.clear();
    } else {
      item += value[i];
    }
  }
  // After a closing ';' nothing is left over, so "GNOME;" and "GNOME" both give one item.
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

// A list that is absent matches nothing; names must match exactly, including case.
bool named(const std::optional<std::vector<std::string>>& list, const std::string& desktop) {
  return list && std::find(list->begin(), list->end(), desktop) != list->end();
}

}  // namespace

// Keeps the order, on which entry_enabled's first match depends, and drops empty parts:
// "ubuntu::GNOME" gives "ubuntu" and "GNOME".
std::vector<std::string> current_desktops() {
  std::vector<std::string> out;
  const std::string value = env_var("XDG_CURRENT_DESKTOP").value_or("");
  std::size_t start = 0;
  while (start < value.size()) {
    const std::size_t end = std::min(value.find(':', start), value.size());
    if (end > start) out.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool entry_enabled(std::string_view text, const std::vector<std::string>& desktops) {
  bool hidden = false;
  bool gnome_enabled = true;
  std::optional<std::vector<std::string>> only_show_in;
  std::optional<std::vector<std::string>> not_show_in;
  // A key given twice counts with its last value, as GKeyFile reads it.
  for_each_entry_key(text, [&](std::string_view key, std::string_view text_value) {
    // The two lists are taken before the boolean test, which returns early for values such as
    // "GNOME;".
    if (key == "OnlyShowIn") only_show_in = string_list(text_value);
    if (key == "NotShowIn") not_show_in = string_list(text_value);
    const std::optional<bool> value = boolean_value(text_value);
    if (!value) return;
    if (key == "Hidden") {
      hidden = *value;
    } else if (key == "X-GNOME-Autostart-enabled") {
      gnome_enabled = *value;
    }
  });
  if (hidden || !gnome_enabled) return false;
  // The rule of GLib's g_desktop_app_info_get_show_in, which the sessions use.
  for (const std::string& desktop : desktops) {
    // With desktops "ubuntu" then "GNOME", NotShowIn=ubuntu and OnlyShowIn=GNOME, "ubuntu" is
    // tried first and the entry is off; GNOME is never reached.
    if (named(only_show_in, desktop)) return true;
    if (named(not_show_in, desktop)) return false;
  }
  // Reached when no desktop was named in either list, which includes a session without desktop
  // names.
  return !only_show_in;
}

std::optional<std::string> entry_exec(std::string_view text) {
  std::optional<std::string> exec;
  for_each_entry_key(text, [&](std::string_view key, std::string_view value) {
    if (key == "Exec") exec = std::string(value);
  });
  return exec;
}

bool starts_in_background(std::string_view text) {
  const auto exec = entry_exec(text);
  // The space is part of the match, so a longer word that merely ends in the option does not
  // count. Trailing blanks do not matter, as the parser has trimmed the value.
  return exec && exec->ends_with(std::string(" ") + std::string(kBackgroundOption));
}

std::expected<bool, std::string> read_state(const std::filesystem::path& path,
                                            const std::vector<std::string>& desktops) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // A missing file or a missing folder on the way simply means off; other failures, such as
    // denied access, are reported.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(failure("read", path, errno));
  }
  // Checked before opening, because opening a FIFO could block until something writes to it.
  if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + " is not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(failure("read", path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  return entry_enabled(text.str(), desktops);
}

std::expected<void, std::string> write_entry(const std::filesystem::path& path, std::string_view text) {
  if (auto made = make_directories(path.parent_path()); !made) return made;

  // The temporary file shares the directory because rename cannot cross file systems. mkostemp
  // fills in the X's in this same string, which afterwards names the real file.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("write", path, errno));
  // Takes the error by value, since close and unlink may change errno before the message is built.
  auto fail = [&](int error) -> std::expected<void, std::string> {
    close(fd);
    unlink(temporary.c_str());
    return std::unexpected(failure("write", path, error));
  };

  std::size_t written = 0;
  while (written < text.size()) {
    // write may accept only part of the data, so the loop carries on from what was taken.
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600.
  if (fchmod(fd, 0644) != 0) return fail(errno);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (fsync(fd) != 0) return fail(errno);
  // Does not go through fail(), which would close the descriptor a second time.
  if (close(fd) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return std::unexpected(failure("write", path, error));
  }
  // Readers see either the old entry or the whole new one. If `path` is a symbolic link, the link
  // itself is replaced, not its target.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return std::unexpected(failure("write", path, error));
  }
  return {};
}

std::expected<void, std::string> remove_entry(const std::filesystem::path& path) {
  // The same two errors that read_state counts as off are accepted, so switching off twice
  // succeeds.
  if (unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(failure("remove", path, errno));
  }
  return {};
}

std::vector<std::filesystem::path> installed_programs() {
  std::vector<std::filesystem::path> out;
  const std::string_view list = QUILTANE_INSTALLED_PROGRAMS;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::filesystem::path> running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty() || !path.is_absolute()) return std::nullopt;
  // A binary replaced while it runs (an upgrade) shows as "PATH (deleted)";
  // the new one at PATH is what a later session should start.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = path.string();
  // The suffix is cut only when no file has that full name, so a binary really called "tool
  // (deleted)" keeps its path.
  if (text.ends_with(kDeleted) && !std::filesystem::exists(path, error)) {
    return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
  }
  return path;
}

// A returned value means refusal and holds the reason; nullopt means no objection.
std::optional<std::string> untrusted_program(const std::filesystem::path& program, uid_t user) {
  std::error_code error;
  const auto file = std::filesystem::canonical(program, error);
  if (error) return "could not examine " + program.string() + ": " + error.message();
  // The folder counts as well as the file, because write access to it is enough to swap the file.
  for (const auto& path : {file, file.parent_path()}) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return failure("examine", path, errno);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return path.string() + " can be changed by other users (it is writable by its group or by others)";
    }
    if (st.st_uid != user && st.st_uid != 0) {
      return path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace quiltane::autostart

namespace quiltane::commands {

namespace {

std::expected<std::filesystem::path, std::string> current_entry_path() {
  auto path = autostart::entry_path(autostart::current_config_environment());
  if (!path) return std::unexpected(std::string("no home directory for the autostart entry"));
  return *path;
}

// The entry this program writes, in place of whatever is at `path`; none
// for a program that others could change.
std::expected<void, std::string> write_current_entry(const std::filesystem::path& path) {
  const auto running = autostart::running_program();
  if (!running) return std::unexpected(std::string("could not find the running program's path"));
  // This comes before anything is written, so a refusal leaves an existing entry as it was. It
  // also stops here if the binary was deleted and nothing took its place, as the path then cannot
  // be resolved.
  if (auto why = autostart::untrusted_program(*running, geteuid())) {
    return std::unexpected("not starting with the session: " + *why);
  }
  const auto exec = autostart::exec_value(autostart::program_to_start(*running, autostart::installed_programs()));
  if (!exec) return std::unexpected(exec.error());
  return autostart::write_entry(path, autostart::entry_text(*exec));
}

}  // namespace

CommandResult autostart_get() {
  const auto path = current_entry_path();
  if (!path) return command_error(path.error());
  const auto state = autostart::read_state(*path);
  if (!state) return command_error(state.error());
  return *state;
}

CommandResult autostart_set(const std::string& state) {
  // Other words are turned down before the disk is touched.
  if (state != "on" && state != "off") return command_error("autostart_set takes the state on or off");
  const auto path = current_entry_path();
  if (!path) return command_error(path.error());
  if (state == "on") {
    if (auto written = write_current_entry(*path); !written) return command_error(written.error());
  } else if (auto removed = autostart::remove_entry(*path); !removed) {
    return command_error(removed.error());
  }
  // The answer comes from reading the entry back, not from assuming that the request took effect.
  const auto now = autostart::read_state(*path);
  if (!now) return command_error(now.error());
  return *now;
}

}  // namespace quiltane::commands

namespace quiltane::commands {

std::expected<bool, std::string> autostart_renew() {
  const auto path = current_entry_path();
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;  // no entry: the box is not ticked
  std::ostringstream text;
  text << in.rdbuf();
  // An entry that is off must be left alone, since rewriting it would switch it on. One already
  // ending in the option needs nothing, so a second call after a successful renewal returns false.
  if (!autostart::entry_enabled(text.str(), autostart::current_desktops()) ||
      autostart::starts_in_background(text.str()))
    return false;
  // The whole file is replaced, so other changes made to the old entry are lost.
  if (auto written = write_current_entry(*path); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace quiltane::commands
