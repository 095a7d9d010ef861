#pragma once
// Start with the desktop session: this program's XDG Autostart entry,
// $XDG_CONFIG_HOME/autostart/network.orvik.quiltane.desktop. The entry is the
// setting (there, and not switched off in it); nothing else records it. Plain
// files, no GTK.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_result.h"

namespace quiltane::autostart {

inline constexpr std::string_view kEntryName = "network.orvik.quiltane.desktop";
inline constexpr std::string_view kProgramName = "orvik-quiltane";
// What the entry adds to the program's command line: at login the program
// starts without its window when it is to earn on its own.
inline constexpr std::string_view kBackgroundOption = "--background";

// What decides where the user's configuration lives.
struct ConfigEnvironment {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
  std::optional<std::string> passwd_home;  // the account's home directory
};

ConfigEnvironment current_config_environment();

// $XDG_CONFIG_HOME/autostart/<entry> when XDG_CONFIG_HOME is an absolute
// path, otherwise <home>/.config/autostart/<entry>; none without a home.
std::optional<std::filesystem::path> entry_path(const ConfigEnvironment& env);

// The program the entry starts: the installed program's name when the running
// binary is one of the installed copies, otherwise the running binary's own
// absolute path. Paths are compared after resolving symbolic links.
std::string program_to_start(const std::filesystem::path& running, const std::vector<std::filesystem::path>& installed);

// The Exec value that starts `program` with no arguments: quoted where the
// Desktop Entry rules ask for it, with "%" doubled and the string escapes of
// a desktop file applied. Fails for text a desktop file cannot hold
// (control characters other than tab and line breaks, invalid UTF-8).
std::expected<std::string, std::string> exec_value(std::string_view program);

// The whole entry for an Exec value (the program, to which it adds
// kBackgroundOption): one that every desktop starts (no Hidden, no
// OnlyShowIn or NotShowIn, X-GNOME-Autostart-enabled=true).
std::string entry_text(std::string_view exec);

// Whether an entry's text leaves it switched on, as the desktops read it. In
// its [Desktop Entry] group, "Hidden=true" switches an autostart entry off
// for every desktop (the XDG Autostart rule), and
// "X-GNOME-Autostart-enabled=false" for GNOME's session and the settings
// tools that write it. Booleans are read as GLib reads them ("1" and "0"
// too). An entry shown only in other desktops is off too: `desktops` is the
// session's desktop names (XDG_CURRENT_DESKTOP, most specific first), and
// the first of them named in "OnlyShowIn" or "NotShowIn" (lists ending in
// ';') decides; when none is, the entry is on unless it has "OnlyShowIn".
bool entry_enabled(std::string_view text, const std::vector<std::string>& desktops);

// The session's desktop names: XDG_CURRENT_DESKTOP split at ':'.
std::vector<std::string> current_desktops();

// The Exec value of an entry's [Desktop Entry] group (its last, as GKeyFile
// reads it), as written; none when it has none.
std::optional<std::string> entry_exec(std::string_view text);

// Whether an entry starts the program in the background: its Exec ends with
// kBackgroundOption. Entries of earlier versions do not.
bool starts_in_background(std::string_view text);

// The state of the entry at `path`: true when it exists and is switched on
// for `desktops`.
std::expected<bool, std::string> read_state(const std::filesystem::path& path,
                                            const std::vector<std::string>& desktops = current_desktops());

// Writes `text` to `path` atomically (a temporary file in the same directory,
// renamed over it) with mode 0644, creating missing directories (0700).
std::expected<void, std::string> write_entry(const std::filesystem::path& path, std::string_view text);

// Removes the entry; an entry that is already gone is no failure.
std::expected<void, std::string> remove_entry(const std::filesystem::path& path);

// The installed copies of the program this build knows of.
std::vector<std::filesystem::path> installed_programs();

// The absolute path of the running binary.
std::optional<std::filesystem::path> running_program();

// Why the session must not be told to start `program`, or nothing when it may
// be: the entry runs the program at every login, so whoever can change the
// file, or replace it in its folder, would run code as the user from then on.
// Refused: a program file or folder (each after resolving symbolic links)
// that its group or others may write, or that is owned by someone other than
// `user` or root; and one that cannot be examined.
std::optional<std::string> untrusted_program(const std::filesystem::path& program, uid_t user);

}  // namespace quiltane::autostart

namespace quiltane::commands {

// autostart_get: true when the autostart entry exists and is switched on.
[[nodiscard]] CommandResult autostart_get();

// autostart_set: `state` "on" writes the entry, in place of whatever entry
// was there (one switched off included), "off" removes it; the value is the
// entry's state afterwards, as autostart_get gives it.
[[nodiscard]] CommandResult autostart_set(const std::string& state);

// At start: an entry that is switched on but was written by an earlier
// version (it starts the program with its window) is written anew, as
// autostart_set("on") would. True when it was rewritten; an entry that is
// missing, switched off or current is left alone.
[[nodiscard]] std::expected<bool, std::string> autostart_renew();

}  // namespace quiltane::commands
