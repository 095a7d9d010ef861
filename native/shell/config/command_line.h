#pragma once
// The program's command line: what a launch asks for, read from its
// arguments (after GTK has taken its own options), and how the running
// program's answer to it is printed. Pure: no GTK, no GIO.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiltane::cli {

enum class Action {
  Show,        // no option: show the window (and start the program if needed)
  Background,  // start without the window when the worker will earn on its own
  Status,
  Start,
  Stop,
  Pause,
  Resume,
  Quit,
  Version,
  Help,
};

struct Request {
  Action action = Action::Show;
  bool json = false;        // --status --json
  bool background = false;  // --start --background: this launch is the program, without its window
  int minutes = 0;          // --pause
};

// Exit statuses of a launch.
inline constexpr int kDone = 0;
inline constexpr int kRefused = 1;     // the program said no, and why
inline constexpr int kUsage = 2;       // the command line was wrong
inline constexpr int kNotRunning = 3;  // the command needs the program, and none runs
inline constexpr std::string_view kNotRunningText = "ORVIK Quiltane is not running";

inline constexpr int kPauseMinutesMin = 1;
inline constexpr int kPauseMinutesMax = 24 * 60;

// Reads the arguments (without the program's name). The error is the usage
// message to print: it names the option at fault and the forms it takes.
std::expected<Request, std::string> parse(const std::vector<std::string>& args);

// A pause's length: "30m", "2h", "1h30m" (minutes below 60 after hours),
// from 1 minute to 24 hours. The error says what is wrong with it.
std::expected<int, std::string> parse_duration(std::string_view text);

// Commands that the running program answers, and that fail with kNotRunning
// when none runs. --start is not one: it starts the program.
bool needs_running_program(Action action);

// What the running program's page is asked, as its control entry takes it:
// {"cmd": NAME} and, for a pause, "minutes".
nlohmann::json page_request(const Request& request);

// The page's answer ({code, text, status?}) as printed on the caller's
// terminal, and the exit status. --status --json prints the status object
// with its fixed keys in a fixed order; a malformed answer is a refusal.
struct Printed {
  std::string out;  // for standard output, ending in a line break
  std::string err;  // for standard error, ending in a line break
  int status = kDone;
};
Printed printed_answer(const Request& request, const nlohmann::json& answer);

std::string help_text();
std::string version_text(std::string_view version);

}  // namespace quiltane::cli
