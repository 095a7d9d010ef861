/*
 * Exercises starting the program with the session, from the entry's path and text up to the
 * commands that switch it on and off. Entries are not judged only by the code that wrote them:
 * desktop-file-validate checks their form, and GLib's own readers say what a desktop would run and
 * whether it would start it. Tests that touch the disk work in a fresh directory under /tmp, and
 * the command tests point XDG_CONFIG_HOME at it, so the user's own entry stays out of reach.
 * Environment variables and the umask belong to the whole process, so a test that changes one puts
 * it back or clears it before it ends.
 */
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "commands/autostart.h"

namespace quiltane::autostart {
namespace {

namespace fs = std::filesystem;

// Reads in binary, so comparisons are byte for byte. A file that cannot be opened gives "", the
// same as an empty one, so callers that care about the difference check for existence separately.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// desktop-file-validate's verdict: its output when it finds anything, else "".
std::string validate(const fs::path& path) {
  // The single quotes keep the path one shell word, which holds as long as the path has no single
  // quote itself; callers pass plain names under the temporary directory. Standard error is merged
  // in, so complaints on either stream reach the result.
  const std::string command = std::string(QUILTANE_DESKTOP_FILE_VALIDATE) + " '" + path.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // This is a wait status, not an exit code: a tool that exits with 1 shows up as 256. A pipe that
  // could not be opened counts as -1.
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  // A failure without output must still give some text, because callers take "" as the verdict
  // that the entry is valid.
  if (status != 0 && output.empty()) output = "desktop-file-validate failed with status " + std::to_string(status);
  return output;
}

// The command line a desktop makes of an entry's Exec value: the string
// unescaped (GKeyFile), "%%" turned into "%" (no other field code appears in
// our entries), then split by the quoting rules, as GDesktopAppInfo does.
std::vector<std::string> launched_argv(const fs::path& path) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  char* exec = nullptr;
  // Two layers of escaping come off in order. The key-file reader first undoes the string escapes,
  // so two backslashes in the file become one, and only then does g_shell_parse_argv below undo
  // the quoting of the Exec value. Swapping them would misread a path that contains a backslash.
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  }
  std::string line = exec ? exec : "";
  // Searching on from at + 1 steps over the "%" just kept, so each pair is folded once: "%%%%"
  // loses one at 0, then one at 1, and ends as "%%" rather than "%".
  for (std::size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) line.erase(at, 1);
  gchar** argv = nullptr;
  // With no Exec key, or with quoting that does not parse, the result is a single marker string.
  // It cannot equal an expected command line, so the comparison fails and shows the line that was
  // read.
  if (exec != nullptr && g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
    for (gchar** a = argv; *a != nullptr; ++a) out.emplace_back(*a);
    g_strfreev(argv);
  } else {
    out.push_back("<no usable Exec: " + line + ">");
  }
  g_free(exec);
  g_key_file_free(file);
  return out;
}

// Readers are lenient with unknown escapes, so the string rule of desktop
// files is checked by itself: a backslash starts one of \s \n \t \r \\.
bool only_string_escapes(const std::string& value) {
  // The extra step after a valid escape uses up its second character. Without it, the second
  // backslash of an escaped pair would be taken as the start of a new escape, and a pair followed
  // by "$" would be refused, though only a single backslash before "$" is wrong.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') continue;
    if (i + 1 == value.size() || std::string_view("sntr\\").find(value[i + 1]) == std::string_view::npos) return false;
    ++i;
  }
  return true;
}

// Whether GLib's desktop-entry reader, which GNOME's session uses for
// autostart entries, takes the entry (it also checks that the program exists).
bool glib_accepts(const fs::path& path) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (info == nullptr) return false;
  g_object_unref(info);
  return true;
}

// Gives each test a directory of its own. The aliases further down are all this same class; they
// exist so that GoogleTest groups and names the tests by subject.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quiltane-autostart-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. The
    // returned pointer leads into that array, and the assignment copies the text before the array
    // goes out of scope.
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ignored;
    // Only the top directory gets its owner rights back here, so a test that narrows a directory
    // below it has to open that one again itself. The error_code overloads keep a failed cleanup
    // from throwing.
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

// ---------------------------------------------------------------- where

TEST(AutostartEntry, PathRule) {
  // The three environment values are, in order, XDG_CONFIG_HOME, HOME and the home directory from
  // the user database. The first usable one wins: an empty value counts as unset, and a relative
  // XDG_CONFIG_HOME is passed over. Only HOME and the database value get ".config" added.
  struct Case {
    const char* name;
    ConfigEnvironment env;
    std::optional<std::string> expected;
  } cases[] = {
      {"absolute XDG_CONFIG_HOME",
       {"/x/config", "/home/u", "/home/pw"},
       "/x/config/autostart/network.orvik.quiltane.desktop"},
      {"relative XDG_CONFIG_HOME ignored",
       {"rel/config", "/home/u", "/home/pw"},
       "/home/u/.config/autostart/network.orvik.quiltane.desktop"},
      {"empty XDG_CONFIG_HOME ignored",
       {"", "/home/u", std::nullopt},
       "/home/u/.config/autostart/network.orvik.quiltane.desktop"},
      {"no XDG_CONFIG_HOME",
       {std::nullopt, "/home/u", "/home/pw"},
       "/home/u/.config/autostart/network.orvik.quiltane.desktop"},
      {"HOME empty: user database",
       {std::nullopt, "", "/home/pw"},
       "/home/pw/.config/autostart/network.orvik.quiltane.desktop"},
      {"no home at all", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = entry_path(c.env);
    // Has to be an ASSERT: past it, a path that is present guarantees that the expected value is
    // present too, so both can be dereferenced.
    ASSERT_EQ(path.has_value(), c.expected.has_value());
    if (path) {
      EXPECT_EQ(path->string(), *c.expected);
    }
  }
}

// ---------------------------------------------------------------- what

using ProgramChoice = TempDir;

// An entry that names the bare program keeps working through PATH, but it may be used only when
// the running file really is an installed copy. The running path and the installed path are
// spelled differently here (usr/bin and bin), so the match has to follow links instead of
// comparing text.
TEST_F(ProgramChoice, InstalledCopyByNameOtherwiseTheAbsolutePath) {
  const fs::path installed_dir = root_ / "usr/bin", build_dir = root_ / "build";
  fs::create_directories(installed_dir);
  fs::create_directories(build_dir);
  std::ofstream(installed_dir / "orvik-quiltane") << "x";
  std::ofstream(build_dir / "orvik-quiltane") << "x";
  fs::create_directory_symlink(installed_dir, root_ / "bin");  // a merged /usr: /bin -> usr/bin
  // The first candidate is never created: an installed location that does not exist must neither
  // raise an error nor keep the second one from matching.
  const std::vector<fs::path> installed = {root_ / "local/bin/orvik-quiltane", root_ / "bin/orvik-quiltane"};

  struct Case {
    const char* name;
    fs::path running;
    std::string expected;
  } cases[] = {
      {"the installed copy, reached through a link", installed_dir / "orvik-quiltane", "orvik-quiltane"},
      {"a build tree", build_dir / "orvik-quiltane", (build_dir / "orvik-quiltane").string()},
      {"a copy that is not installed anywhere known", root_ / "nowhere/orvik-quiltane",
       (root_ / "nowhere/orvik-quiltane").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(program_to_start(c.running, installed), c.expected);
  }
  EXPECT_EQ(program_to_start(build_dir / "orvik-quiltane", {}), (build_dir / "orvik-quiltane").string())
      << "no installed copies known";
}

using EntryText = TempDir;

// Every program path a user could have, written into an entry: the entry is
// valid, and the desktop's reader gets exactly that path back as the command.
// Each program is made, as an executable file, so that GLib's reader, which
// refuses entries whose program does not exist, can take the entry too; it
// checks the program before it expands "%%", so a path with "%" in it is
// valid but refused by GLib.
TEST_F(EntryText, ValidAndReadBackAsTheSameProgram) {
  // C++ takes off its own layer of backslashes first, so the fifth path holds two real backslashes
  // before the letter n, not a line break. The seventh holds a real tab and a real line break.
  // Both kinds must come back unchanged.
  const std::string dirs[] = {
      "/usr/local/bin",
      "/home/me/My Programs/build/native",
      "/home/me/a \"quoted\" 'dir'",
      "/home/me/$HOME `id` \\back\\slash",
      "/home/me/two\\\\backslashes\\\\n",
      "/home/me/100% sure;&|<>~*?#()",
      "/home/me/tab\there/line\nbreak",
      "/home/me/Программы/クィルト",
      "/home/me/a=b",
  };
  std::vector<std::string> programs;
  // Joined as strings because the path operator / drops its left side when the right side is
  // absolute: root_ / "/usr/local/bin" would be the real /usr/local/bin.
  for (const auto& dir : dirs) programs.push_back(root_.string() + dir + "/orvik-quiltane");
  programs.emplace_back("orvik-quiltane");  // the installed program, found on PATH
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Lets GLib find the bare program name, which is tried last. By then the first pass of the loop
  // has put an executable file into this directory, so the order of the list matters.
  setenv("PATH", (root_.string() + "/usr/local/bin:" + old_path).c_str(), 1);

  int n = 0;
  for (const auto& program : programs) {
    SCOPED_TRACE(program);
    if (program.front() == '/') {
      fs::create_directories(fs::path(program).parent_path());
      std::ofstream(program) << "#!/bin/sh\n";
      // The owner's execute right is what counts: GLib does not accept a program file that cannot
      // be executed.
      fs::permissions(program, fs::perms::owner_all);
    }
    const auto exec = exec_value(program);
    ASSERT_TRUE(exec.has_value()) << exec.error();
    EXPECT_TRUE(only_string_escapes(*exec)) << "Exec=" << *exec;
    const fs::path file = root_ / ("entry" + std::to_string(n++) + ".desktop");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the readers below open it.
    std::ofstream(file) << entry_text(*exec);
    EXPECT_EQ(validate(file), "") << read_file(file);
    // Exactly two arguments are expected, so a path with spaces, a tab or quotes must stay one
    // word and gain or lose no character.
    EXPECT_EQ(launched_argv(file), (std::vector<std::string>{program, "--background"})) << "Exec=" << *exec;
    EXPECT_EQ(glib_accepts(file), program.find('%') == std::string::npos);
  }
  setenv("PATH", old_path.c_str(), 1);
}

// Covers an empty program, the control characters 0x01 and 0x7f, and bytes that are not UTF-8. Not
// every control character is refused: the round-trip test above needs tab and line break to be
// taken.
TEST(AutostartEntry, ExecValueRefusesWhatAnEntryCannotHold) {
  for (const std::string& program : {std::string(""), std::string("/bad/\x01/path"), std::string("/bad/\x7f"),
                                     std::string("/bad/\xff\xfe/latin1")}) {
    EXPECT_FALSE(exec_value(program).has_value()) << program;
  }
}

// Each line is looked for together with its line break, so a value with something added after it
// would not match. The group header has to be the very first thing in the text.
TEST(AutostartEntry, TheEntryItself) {
  const std::string text = entry_text("orvik-quiltane");
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  for (const char* line : {"Type=Application\n", "Name=ORVIK Quiltane\n", "Exec=orvik-quiltane --background\n",
                           "Icon=network.orvik.quiltane\n", "Terminal=false\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("Hidden"), std::string::npos);
}

// Only keys in the [Desktop Entry] group count, 1 and 0 are read like true and false, and the last
// of two equal keys wins. A value that is no boolean, such as "False", leaves the key at its
// default, so the entry stays on. An empty text has nothing that switches it off and also reads as
// on.
TEST(AutostartEntry, SwitchedOffAsTheDesktopsReadIt) {
  struct Case {
    const char* name;
    std::string text;
    bool enabled;
  } cases[] = {
      {"ours", entry_text("orvik-quiltane"), true},
      {"Hidden=true", "[Desktop Entry]\nType=Application\nHidden=true\nExec=x\n", false},
      {"blanks around the equals sign", "[Desktop Entry]\nHidden = true\n", false},
      {"Hidden=1", "[Desktop Entry]\nHidden=1\n", false},
      {"Hidden=false", "[Desktop Entry]\nHidden=false\n", true},
      {"in another group", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
      {"commented out", "[Desktop Entry]\n# Hidden=true\n", true},
      {"X-GNOME-Autostart-enabled=false", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=0", "[Desktop Entry]\nX-GNOME-Autostart-enabled=0\n", false},
      {"X-GNOME-Autostart-enabled = false with blanks", "[Desktop Entry]\nX-GNOME-Autostart-enabled = false \n", false},
      {"X-GNOME-Autostart-enabled=true", "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"X-GNOME-Autostart-enabled=False is no boolean", "[Desktop Entry]\nX-GNOME-Autostart-enabled=False\n", true},
      {"X-GNOME-Autostart-enabled=false in another group",
       "[Desktop Entry]\nExec=x\n[Desktop Action a]\nX-GNOME-Autostart-enabled=false\n", true},
      {"a key twice: the last counts", "[Desktop Entry]\nHidden=true\nHidden=false\n", true},
      {"switched on again further down",
       "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"empty file", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The desktop is fixed to one name, and none of these texts has OnlyShowIn or NotShowIn, so
    // the two boolean keys alone decide.
    EXPECT_EQ(entry_enabled(c.text, {"GNOME"}), c.enabled);
  }
}

// An entry shown only in other desktops is off, as GLib's
// g_desktop_app_info_get_show_in has it: the first of the session's desktops
// (XDG_CURRENT_DESKTOP, colon-separated) named in OnlyShowIn or NotShowIn
// decides, and with none named only an OnlyShowIn entry is off.
TEST(AutostartEntry, ShownOnlyInOtherDesktopsIsOff) {
  // For the session "ubuntu:GNOME" with OnlyShowIn=ubuntu and NotShowIn=GNOME, "ubuntu" is looked
  // up first and found, so the entry is on and GNOME's exclusion no longer matters. With the two
  // lists swapped, the same first name switches it off.
  const std::string head = "[Desktop Entry]\nType=Application\nExec=x\n";
  struct Case {
    const char* name;
    std::string text;
    std::string current_desktop;
    bool enabled;
  } cases[] = {
      {"only in another desktop", head + "OnlyShowIn=XFCE;\n", "GNOME", false},
      {"only in this one", head + "OnlyShowIn=XFCE;GNOME;\n", "GNOME", true},
      {"only in one of this session's names", head + "OnlyShowIn=GNOME;\n", "ubuntu:GNOME", true},
      {"names compare case and all", head + "OnlyShowIn=gnome;\n", "GNOME", false},
      {"the last item without its ';'", head + "OnlyShowIn=KDE;GNOME\n", "GNOME", true},
      {"only somewhere, no desktop named", head + "OnlyShowIn=GNOME;\n", "", false},
      {"not in this desktop", head + "NotShowIn=KDE;GNOME;\n", "GNOME", false},
      {"not in one of this session's names", head + "NotShowIn=GNOME;\n", "ubuntu:GNOME", false},
      {"not in another desktop", head + "NotShowIn=KDE;\n", "GNOME", true},
      {"not somewhere, no desktop named", head + "NotShowIn=KDE;\n", "", true},
      {"the first name decides: shown", head + "OnlyShowIn=ubuntu;\nNotShowIn=GNOME;\n", "ubuntu:GNOME", true},
      {"the first name decides: not shown", head + "OnlyShowIn=GNOME;\nNotShowIn=ubuntu;\n", "ubuntu:GNOME", false},
      {"in another group", head + "[Desktop Action a]\nOnlyShowIn=XFCE;\n", "GNOME", true},
      {"hidden, though shown here", head + "OnlyShowIn=GNOME;\nHidden=true\n", "GNOME", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set through the environment so that the splitting at colons in current_desktops() is tested
    // as well. The cases with "" set the variable to an empty value, which must give no desktop
    // name at all.
    setenv("XDG_CURRENT_DESKTOP", c.current_desktop.c_str(), 1);
    EXPECT_EQ(entry_enabled(c.text, current_desktops()), c.enabled);
  }
  // The variable is cleared, not put back to its earlier value, so a later test that depends on
  // the desktop has to set it itself.
  unsetenv("XDG_CURRENT_DESKTOP");
}

// ---------------------------------------------------------------- writing

using EntryFile = TempDir;

TEST_F(EntryFile, WrittenWholeWithMode0644IntoNewDirectories) {
  const mode_t old_mask = umask(077);  // a strict umask must not narrow the entry's mode
  const fs::path path = root_ / "config/autostart" / kEntryName;
  // A missing entry is a plain "off" and not an error: an error result would not compare equal to
  // false.
  ASSERT_EQ(read_state(path), false);
  const auto written = write_entry(path, entry_text("orvik-quiltane"));
  // Put back before the result is asserted, because a failing ASSERT returns at once and the umask
  // would stay narrowed for the tests that follow.
  umask(old_mask);
  ASSERT_TRUE(written.has_value()) << written.error();

  EXPECT_EQ(read_file(path), entry_text("orvik-quiltane"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Under the umask 077 a file simply created with 0644 would end up as 0600, so the mode has to
  // be set explicitly after creation. The wide mask 07777 also shows that no setuid, setgid or
  // sticky bit is there.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const fs::path& dir : {root_ / "config", root_ / "config/autostart"}) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Compared without the special bits, since a new directory can inherit the setgid bit from its
    // parent.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(read_state(path), true);
  // The iterator leaves out "." and "..", so a count of 1 means the entry is alone in its
  // directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1)
      << "a temporary file was left behind";
}

// Replacing by rename means that a session reading the entry at that moment sees the old text or
// the new one, never half of either.
TEST_F(EntryFile, ReplacedByRenameAndRemoved) {
  const fs::path path = root_ / kEntryName;
  std::ofstream(path) << "[Desktop Entry]\nHidden=true\n";
  ASSERT_EQ(read_state(path), false) << "a hidden entry counts as off";
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  ASSERT_TRUE(write_entry(path, entry_text("/opt/q/orvik-quiltane")).has_value());
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The old file keeps its inode until the rename, so a new file written beside it must have
  // another number. Truncating and rewriting the old file would leave the number the same.
  EXPECT_NE(after.st_ino, before.st_ino) << "the old entry was written over in place, not replaced";
  EXPECT_EQ(read_state(path), true);

  ASSERT_TRUE(remove_entry(path).has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_state(path), false);
  EXPECT_TRUE(remove_entry(path).has_value()) << "removing an entry that is gone is no failure";
}

// The error must name the path that is in the way and carry the system's reason, since that text
// is all a user has to go on.
TEST_F(EntryFile, FailuresSayWhatAndWhere) {
  std::ofstream(root_ / "config") << "a file where the directory should be";
  const fs::path blocked = root_ / "config/autostart" / kEntryName;
  const auto written = write_entry(blocked, entry_text("orvik-quiltane"));
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find((root_ / "config").string()), std::string::npos) << written.error();
  EXPECT_NE(written.error().find("Not a directory"), std::string::npos) << written.error();
  // A path that runs through a regular file cannot hold an entry, so this reads as "off" just like
  // a missing one, although writing there fails.
  EXPECT_EQ(read_state(blocked), false);

  fs::create_directories(root_ / "dir-entry" / kEntryName);
  EXPECT_FALSE(read_state(root_ / "dir-entry" / kEntryName).has_value()) << "a directory is no entry";
  // The directory is empty, so a removal that also accepts empty directories would succeed here;
  // remove_entry has to refuse it.
  EXPECT_FALSE(remove_entry(root_ / "dir-entry" / kEntryName).has_value());
}

// ---------------------------------------------------------------- the commands

using Commands = TempDir;

// Both commands answer with the state as it is afterwards, so switching to the state already set
// is no error. Switching on also checks the running program, which means these tests need a test
// binary whose file and folder only its owner can write.
TEST_F(Commands, OnWritesAnEntryForThisBinaryOffRemovesIt) {
  setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  const fs::path path = root_ / "autostart" / kEntryName;

  EXPECT_EQ(commands::autostart_get(), nlohmann::json(false));
  EXPECT_EQ(commands::autostart_set("on"), nlohmann::json(true));
  EXPECT_EQ(commands::autostart_get(), nlohmann::json(true));
  EXPECT_EQ(validate(path), "");
  // This test binary is installed nowhere: the entry starts it by its own path.
  const auto self = fs::read_symlink("/proc/self/exe");
  // Goes through the entry's escaping and back, so it holds for whatever path the build folder
  // has.
  EXPECT_EQ(launched_argv(path), (std::vector<std::string>{self.string(), "--background"}));
  EXPECT_TRUE(glib_accepts(path));

  EXPECT_EQ(commands::autostart_set("on"), nlohmann::json(true)) << "on twice";
  EXPECT_EQ(commands::autostart_set("off"), nlohmann::json(false));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(commands::autostart_set("off"), nlohmann::json(false)) << "off twice";
  EXPECT_EQ(commands::autostart_get(), nlohmann::json(false));

  // Any word other than on and off is an error and leaves the disk alone; it is not taken as
  // "off".
  const auto bad = commands::autostart_set("yes");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "autostart_set takes the state on or off");
  EXPECT_FALSE(fs::exists(path));
  unsetenv("XDG_CONFIG_HOME");
}

// ---------------------------------------------------------------- whose program

// The session runs the entry's program at every login: a program that
// someone else can change, or replace in its folder, is never put there.
using ProgramTrust = TempDir;

// Write access to the folder is enough to swap the program for another file, so the folder is
// checked along with the file. The sticky bit of 01777 does not excuse a shared folder.
TEST_F(ProgramTrust, RefusedWhenOthersCanChangeTheFileOrItsFolder) {
  const uid_t me = geteuid();
  struct Case {
    const char* name;
    fs::perms file_mode, dir_mode;
    std::optional<std::string> refusal;  // the end of the text; none: taken
  } cases[] = {
      {"owner only writes both", fs::perms(0755), fs::perms(0755), std::nullopt},
      {"read-only for all", fs::perms(0555), fs::perms(0555), std::nullopt},
      {"group may write the file", fs::perms(0775), fs::perms(0755), "writable by its group or by others)"},
      {"others may write the file", fs::perms(0757), fs::perms(0755), "writable by its group or by others)"},
      {"group may write the folder", fs::perms(0755), fs::perms(0775), "writable by its group or by others)"},
      {"a shared folder like /tmp", fs::perms(0755), fs::perms(01777), "writable by its group or by others)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "bin", program = dir / "orvik-quiltane";
    fs::create_directories(dir);
    // The file has to be made before the folder gets its mode, because in a 0555 folder an
    // ordinary user can create nothing.
    std::ofstream(program) << "x";
    fs::permissions(program, c.file_mode);
    fs::permissions(dir, c.dir_mode);
    const auto why = untrusted_program(program, me);
    if (c.refusal) {
      ASSERT_TRUE(why.has_value());
      EXPECT_TRUE(why->ends_with(*c.refusal)) << *why;
      // The refusal begins with the path at fault. In the refused cases a file mode of 0755 means
      // the file is in order and the folder is to blame; with 0775 or 0757 it is the file.
      EXPECT_TRUE(why->starts_with(c.file_mode == fs::perms(0755) ? dir.string() : program.string())) << *why;
    } else {
      EXPECT_EQ(why, std::nullopt);
    }
    // Without write access to the folder its file could not be deleted, and the next case needs to
    // start from a new folder.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
}

// The file itself is 0755, so the only ground for refusal is the 0777 folder the link leads into.
// The text has to name that folder, not the one that holds the link.
TEST_F(ProgramTrust, ALinkIsJudgedByWhereItLeads) {
  fs::create_directories(root_ / "shared");
  fs::create_directories(root_ / "bin");
  std::ofstream(root_ / "shared/orvik-quiltane") << "x";
  fs::permissions(root_ / "shared/orvik-quiltane", fs::perms(0755));
  fs::permissions(root_ / "shared", fs::perms(0777));
  fs::create_symlink(root_ / "shared/orvik-quiltane", root_ / "bin/orvik-quiltane");
  const auto why = untrusted_program(root_ / "bin/orvik-quiltane", geteuid());
  ASSERT_TRUE(why.has_value());
  EXPECT_TRUE(why->starts_with((root_ / "shared").string())) << *why;

  const auto missing = untrusted_program(root_ / "bin/gone", geteuid());
  ASSERT_TRUE(missing.has_value()) << "a program that cannot be examined is not trusted";
  EXPECT_TRUE(missing->starts_with("could not examine")) << *missing;
}

// The user to judge for is a parameter, so a stranger's view can be tested without changing the
// process's user. The modes are set explicitly so that ownership alone decides.
TEST_F(ProgramTrust, RefusedWhenSomeoneElseOwnsIt) {
  fs::create_directories(root_ / "bin");
  std::ofstream(root_ / "bin/orvik-quiltane") << "x";
  fs::permissions(root_ / "bin", fs::perms(0755));
  fs::permissions(root_ / "bin/orvik-quiltane", fs::perms(0755));
  const uid_t owner = geteuid();
  // Owned by the user: taken. Judged for another user, it is a stranger's
  // program, unless it is root's.
  EXPECT_EQ(untrusted_program(root_ / "bin/orvik-quiltane", owner), std::nullopt);
  const uid_t stranger = owner + 4242;
  const auto why = untrusted_program(root_ / "bin/orvik-quiltane", stranger);
  // When the tests run as root, as is common in containers, the file is root's and is accepted for
  // the stranger too, so the refusal can only be checked in the other branch.
  if (owner == 0) {
    EXPECT_EQ(why, std::nullopt) << "root's program is trusted by every user";
  } else {
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(why->ends_with("belongs to another user (uid " + std::to_string(owner) + ")")) << *why;
  }
}

// The command says why, and writes nothing: this test binary's own folder,
// opened to its group for the while.
TEST_F(Commands, OnIsRefusedForAProgramOthersCanChange) {
  setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  const fs::path folder = fs::canonical("/proc/self/exe").parent_path();
  const fs::perms before = fs::status(folder).permissions();
  // This changes the real build folder, so another run of these tests from the same folder would
  // have its own "on" refused in the meantime. The mode goes back right after the call and before
  // any ASSERT can leave the test.
  fs::permissions(folder, fs::perms::group_write, fs::perm_options::add);
  const auto refused = commands::autostart_set("on");
  fs::permissions(folder, before);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "not starting with the session: " + folder.string() +
                                 " can be changed by other users (it is writable by its group or by others)");
  EXPECT_FALSE(fs::exists(root_ / "autostart" / kEntryName));
  // The same call now succeeds, which shows that the folder's mode was the only reason for the
  // refusal.
  EXPECT_EQ(commands::autostart_set("on"), nlohmann::json(true)) << "taken again once the folder is the user's";
  unsetenv("XDG_CONFIG_HOME");
}

// Whether a session that reads the entry with GLib's key-file reader starts
// it, by the rules of GNOME's session: not Hidden, X-GNOME-Autostart-enabled
// not false (a missing or unreadable value leaves each key's default), and
// shown in GNOME.
bool glib_session_starts(const fs::path& path) {
  // Gives a second opinion built on GLib alone, against which the expected values of the cases
  // below are checked.
  GKeyFile* file = g_key_file_new();
  bool starts = false;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    GError* error = nullptr;
    // For a missing or unreadable value GLib returns FALSE and sets the error. FALSE is the right
    // default for Hidden, so the error is only cleared, which is needed before the pointer can be
    // used again.
    const bool hidden = g_key_file_get_boolean(file, "Desktop Entry", "Hidden", &error) != FALSE;
    g_clear_error(&error);
    bool enabled = g_key_file_get_boolean(file, "Desktop Entry", "X-GNOME-Autostart-enabled", &error) != FALSE;
    // Here the default is the other way round: FALSE together with an error means that there was
    // no usable value, and the entry counts as enabled.
    if (error != nullptr) enabled = true;
    g_clear_error(&error);
    starts = !hidden && enabled;
    // Where GNOME's session shows it (the program need not exist for this).
    g_key_file_set_string(file, "Desktop Entry", "Exec", "true");
    GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file);
    // The desktop is passed by name, so the answer does not depend on XDG_CURRENT_DESKTOP.
    starts = starts && info != nullptr && g_desktop_app_info_get_show_in(info, "GNOME");
    if (info != nullptr) g_object_unref(info);
  }
  g_key_file_free(file);
  return starts;
}

// A command's result as JSON, its error as {"error": text}.
nlohmann::json outcome(const CommandResult& result) {
  // Lets a command's result be compared with plain JSON: a failed command simply compares unequal,
  // and the test output shows its error text instead of an access to a missing value.
  return result ? *result : nlohmann::json{{"error", result.error()}};
}

// The entry the user or another program left there, read by autostart_get
// as the desktops read it; ticking the box then writes an entry that every
// desktop starts, in its place.
TEST_F(Commands, GetReadsTheEntryAsDesktopsDoAndOnSwitchesAnyEntryOn) {
  setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  const fs::path path = root_ / "autostart" / kEntryName;
  const std::string head = "[Desktop Entry]\nType=Application\nName=ORVIK Quiltane\nExec=orvik-quiltane\n";
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // none: no entry
    bool on_before;
  } cases[] = {
      {"no entry", std::nullopt, false},
      {"ours", entry_text("orvik-quiltane"), true},
      {"switched off for GNOME", head + "X-GNOME-Autostart-enabled=false\n", false},
      {"switched off for GNOME with 0", head + "X-GNOME-Autostart-enabled=0\n", false},
      {"ours, switched off by a settings tool", entry_text("orvik-quiltane") + "X-GNOME-Autostart-enabled=false\n",
       false},
      {"hidden", head + "Hidden=true\n", false},
      {"hidden with 1", head + "Hidden=1\n", false},
      {"hidden and switched off", head + "Hidden=true\nX-GNOME-Autostart-enabled=false\n", false},
      {"switched on for GNOME", head + "X-GNOME-Autostart-enabled=true\n", true},
      {"a value that is no boolean", head + "X-GNOME-Autostart-enabled=False\n", true},
      {"switched off, then on again", head + "X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"for another desktop only", head + "OnlyShowIn=XFCE;\n", false},
      {"for this desktop among others", head + "OnlyShowIn=XFCE;GNOME;\n", true},
      {"not for this desktop", head + "NotShowIn=GNOME;KDE;\n", false},
      {"not for another desktop", head + "NotShowIn=KDE;\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left an entry that is switched on. On the first pass there is nothing to
    // remove, which is no error.
    fs::remove(path);
    if (c.existing) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << *c.existing;
      // Checks the case before the command: if GLib disagrees with on_before, the table is wrong
      // and the comparison below would prove nothing.
      ASSERT_EQ(glib_session_starts(path), c.on_before) << "the case does not read as GNOME's session reads it";
    }
    EXPECT_EQ(outcome(commands::autostart_get()), nlohmann::json(c.on_before));

    EXPECT_EQ(outcome(commands::autostart_set("on")), nlohmann::json(true));
    EXPECT_EQ(outcome(commands::autostart_get()), nlohmann::json(true));
    const std::string written = read_file(path);
    // Switching on writes the whole text anew instead of editing what was there, so no key of the
    // earlier entry can survive and keep it off.
    EXPECT_EQ(written, entry_text(exec_value(fs::read_symlink("/proc/self/exe").string()).value()));
    for (const char* key : {"Hidden", "OnlyShowIn", "NotShowIn", "X-GNOME-Autostart-enabled=false"}) {
      EXPECT_EQ(written.find(key), std::string::npos) << key << " in\n" << written;
    }
    EXPECT_TRUE(glib_session_starts(path));
    EXPECT_EQ(validate(path), "");
  }
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CURRENT_DESKTOP");
}

// At start, an entry an earlier version wrote (it opens the window at every
// login) is written anew while it is switched on; any other is left as it is.
TEST_F(Commands, RenewRewritesOnlyAnOldEntryThatIsSwitchedOn) {
  setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  const fs::path path = root_ / "autostart" / kEntryName;
  const std::string current = entry_text(exec_value(fs::read_symlink("/proc/self/exe").string()).value());
  // Unlike what entry_text produces, its Exec line has no --background.
  const std::string old = "[Desktop Entry]\nType=Application\nName=ORVIK Quiltane\nExec=orvik-quiltane\n";
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    bool rewritten;
  } cases[] = {
      {"no entry", std::nullopt, false},
      {"an earlier version's", old, true},
      {"an earlier version's, switched off", old + "X-GNOME-Autostart-enabled=false\n", false},
      {"an earlier version's, hidden", old + "Hidden=true\n", false},
      {"this version's", current, false},
      {"this version's for another path", entry_text("/opt/elsewhere/orvik-quiltane"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.existing) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << *c.existing;
    }
    // The value tells whether an entry was rewritten, so false is a normal answer and only a
    // missing value is a failure.
    const auto renewed = commands::autostart_renew();
    ASSERT_TRUE(renewed.has_value()) << renewed.error();
    EXPECT_EQ(*renewed, c.rewritten);
    if (!c.existing) {
      // Renewing must never switch the start on for a user who has no entry.
      EXPECT_FALSE(fs::exists(path));
    } else {
      // An entry that is not rewritten stays byte for byte the same. That includes the one for
      // /opt/elsewhere: differing from the text for this binary is not enough to be replaced.
      EXPECT_EQ(read_file(path), c.rewritten ? current : *c.existing);
    }
  }
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quiltane::autostart
