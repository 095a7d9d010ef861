/*
 * Turns a launch's arguments into a Request, and the running program's answer into terminal text
 * and an exit status. parse walks the arguments once, finding commands through command_named and
 * pause lengths through parse_duration. page_request encodes the resulting Request as JSON, and
 * printed_answer needs that same Request again, because the choice of JSON output is recorded only
 * there. No state is kept between calls, and the errors of parse come back as finished text, line
 * break included.
 */
#include "shell/config/command_line.h"

#include <array>
#include <optional>
#include <utility>

namespace quiltane::cli {

namespace {

constexpr std::string_view kProgram = "orvik-quiltane";
// Written out by hand beside kCommands: an option added to the table has to be added here and in
// help_text as well.
constexpr std::string_view kOptionsLine =
    "The options: --background, --status [--json], --start, --stop, --pause DURATION, --resume, --quit, "
    "--version, --help";
// States kPauseMinutesMin and kPauseMinutesMax in words, so it must change together with them.
constexpr std::string_view kDurationForms = "30m, 2h or 1h30m, from 1 minute to 24 hours";

// The options that are a command of their own; one a launch.
constexpr std::array<std::pair<std::string_view, Action>, 9> kCommands{{
    {"--background", Action::Background},
    {"--status", Action::Status},
    {"--start", Action::Start},
    {"--stop", Action::Stop},
    {"--pause", Action::Pause},
    {"--resume", Action::Resume},
    {"--quit", Action::Quit},
    {"--version", Action::Version},
    {"--help", Action::Help},
}};

std::string usage_error(std::string_view what) {
  std::string text(kProgram);
  text += ": ";
  text += what;
  text += '\n';
  text += kOptionsLine;
  text += "\nSee orvik-quiltane --help.\n";
  return text;
}

std::string pause_error(std::string_view why) {
  std::string text(kProgram);
  text += ": --pause takes a duration: ";
  text += kDurationForms;
  text += " (";
  text += why;
  text += ")\n";
  return text;
}

std::optional<Action> command_named(std::string_view name) {
  // The one short form; it is not in kCommands, and other single-dash arguments end up as unknown
  // options.
  if (name == "-h") return Action::Help;
  for (const auto& [option, action] : kCommands) {
    if (option == name) return action;
  }
  return std::nullopt;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Digits then the unit letter, from `at`; advances `at`. None when the
// number is missing, too long or the unit is another.
std::optional<int> amount(std::string_view text, std::size_t& at, char unit) {
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // Four digits at most keep the value at 9999 or less, so neither the sum below nor the hours
  // times 60 in parse_duration can overflow an int. Returning before `at` moves lets the caller
  // try another unit from the same place.
  if (end == at || end - at > 4 || end >= text.size() || text[end] != unit) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < end; ++i) value = value * 10 + (text[i] - '0');
  at = end + 1;
  return value;
}

}  // namespace

// Hours are tried first, then minutes from where the hours ended. "1h30m" gives 1 and 30, so 90.
// For "90m" the hours attempt stops at the wrong unit and leaves `at` at 0, and the minutes
// attempt reads 90.
std::expected<int, std::string> parse_duration(std::string_view text) {
  std::size_t at = 0;  // each amount read moves it on; one not there leaves it
  const std::optional<int> hours = amount(text, at, 'h');
  const std::optional<int> minutes = amount(text, at, 'm');
  // Text left over is refused, which also catches the wrong order: in "30m1h" only "30m" is read.
  // Minutes of 60 or more pass only without hours, so "90m" is good and "1h60m" is not.
  if ((!hours && !minutes) || at != text.size() || (hours && minutes && *minutes >= 60)) {
    return std::unexpected("not a duration: " + quoted(text));
  }
  const int total = hours.value_or(0) * 60 + minutes.value_or(0);
  // Catches what is well formed but too short or too long: "0m" gives 0, and "24h1m" gives 1441,
  // one above the maximum.
  if (total < kPauseMinutesMin || total > kPauseMinutesMax) {
    return std::unexpected("out of range: " + quoted(text));
  }
  return total;
}

std::expected<Request, std::string> parse(const std::vector<std::string>& args) {
  Request request;
  std::optional<std::string> command;  // the option that gave the command
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> value;  // --pause=VALUE
    // Only arguments with two dashes are split, at the first equals sign. Both halves are views
    // into args[i], which outlives them.
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    if (arg == "--json") {
      if (value) return std::unexpected(usage_error("--json takes no value"));
      json = true;
      continue;
    }
    const auto action = command_named(arg);
    if (!action) {
      if (!arg.starts_with("-") || arg == "-")
        return std::unexpected(usage_error("unexpected argument " + quoted(arg)));
      return std::unexpected(usage_error("unknown option " + quoted(arg)));
    }
    // --background goes with --start: start earning, this launch being the
    // program, without its window.
    const bool start_in_background =
        command && ((*action == Action::Background && request.action == Action::Start && !request.background) ||
                    (*action == Action::Start && request.action == Action::Background));
    if (start_in_background) {
      request.action = Action::Start;
      request.background = true;
      if (value) return std::unexpected(usage_error(std::string(arg) + " takes no value"));
      continue;
    }
    if (command) {
      return std::unexpected(
          usage_error("one command at a time: " + *command + " and " + std::string(arg) + " were both given"));
    }
    // Stored after the value was cut off, so for --pause=30m a later conflict message names just
    // --pause.
    command = std::string(arg);
    request.action = *action;
    if (*action == Action::Pause) {
      if (!value) {
        if (i + 1 >= args.size()) return std::unexpected(pause_error("none given"));
        // Moves `i` past the value so that the loop does not read it as an option. Whatever
        // follows is taken: in "--pause --quit" the second word is refused as a duration, not run
        // as a command.
        value = args[++i];
      }
      const auto minutes = parse_duration(*value);
      if (!minutes) return std::unexpected(pause_error(minutes.error()));
      request.minutes = *minutes;
    } else if (value) {
      return std::unexpected(usage_error(std::string(arg) + " takes no value"));
    }
  }
  // Checked after the loop so that --json may stand before or after --status.
  if (json) {
    if (request.action != Action::Status || !command) {
      return std::unexpected(usage_error("--json goes with --status: orvik-quiltane --status --json"));
    }
    request.json = true;
  }
  return request;
}

bool needs_running_program(Action action) {
  switch (action) {
    case Action::Status:
    case Action::Stop:
    case Action::Pause:
    case Action::Resume:
    case Action::Quit:
      return true;
    // Show, Background, Start, Version and Help can all be carried out with no program running
    // yet.
    default:
      return false;
  }
}

nlohmann::json page_request(const Request& request) {
  switch (request.action) {
    case Action::Status:
      return {{"cmd", "status"}};
    case Action::Start:
      return {{"cmd", "start"}};
    case Action::Stop:
      return {{"cmd", "stop"}};
    case Action::Pause:
      return {{"cmd", "pause"}, {"minutes", request.minutes}};
    case Action::Resume:
      return {{"cmd", "resume"}};
    case Action::Quit:
      return {{"cmd", "quit"}};
    // A background launch sends a command name of its own, "earns", and not "start".
    case Action::Background:
      return {{"cmd", "earns"}};
    default:
      // Show, Version and Help have no page command; a caller must expect a JSON null for them.
      return nullptr;
  }
}

Printed printed_answer(const Request& request, const nlohmann::json& answer) {
  Printed printed;
  // The order matters: `contains` has to come before the lookup, because indexing a const JSON
  // object with a key it lacks is undefined behaviour.
  const bool well_formed = answer.is_object() && answer.contains("code") && answer["code"].is_number_integer() &&
                           answer.contains("text") && answer["text"].is_string();
  if (!well_formed) {
    printed.err = std::string(kProgram) + ": the program gave no answer it could read\n";
    printed.status = kRefused;
    return printed;
  }
  const std::string text = answer["text"].get<std::string>();
  // Every code other than 0 becomes kRefused, and its text goes to standard error, so standard
  // output stays empty on a refusal.
  if (answer["code"].get<int>() != 0) {
    printed.err = text + "\n";
    printed.status = kRefused;
    return printed;
  }
  if (request.action == Action::Status && request.json) {
    const nlohmann::json& status = answer.contains("status") ? answer["status"] : nlohmann::json();
    // The keys in their fixed order; ASCII, with \u escapes: the caller's
    // terminal prints in its locale's charset, and a script reading the
    // object gets the same text in any.
    std::string out = "{";
    for (const char* key : {"state", "reason", "tasks", "earned", "last_answer_s", "endpoint", "model"}) {
      // A key the page left out is printed as null, as are all seven when `status` is absent or
      // not an object, so a script can count on each key being there.
      const nlohmann::json value = status.is_object() && status.contains(key) ? status[key] : nlohmann::json();
      // A length above 1 means that a pair already follows the opening brace, so a comma is due.
      if (out.size() > 1) out += ',';
      out += nlohmann::json(key).dump() + ":" + value.dump(-1, ' ', true);
    }
    printed.out = out + "}\n";
    return printed;
  }
  printed.out = text + "\n";
  return printed;
}

// The pause limits, the status keys and the exit statuses are repeated here by hand; a change to
// the constants or to printed_answer needs one here too.
std::string help_text() {
  return R"(Usage: orvik-quiltane [OPTION]
Lend a local language model to the Quiltane network.

With no option, shows the window, starting the program if it is not running.
  --background       start without the window when it is to earn on its own
  --status           print one line: the state and why, tasks and OVK this
                     session, the last answer's age
  --status --json    the same as an object: state, reason, tasks, earned,
                     last_answer_s, endpoint, model
  --start            start earning (starts the program if it is not running)
  --start --background
                     start earning, this launch being the program
  --stop             stop earning
  --pause DURATION   take no new task for a while: 30m, 2h or 1h30m,
                     from 1 minute to 24 hours
  --resume           end a pause early
  --quit             quit the program; an answer in hand is posted first
  --version          print the version
  --help             print this help

Exit status: 0 done, 1 the program refused (it says why), 2 a usage error,
3 the program is not running.
)";
}

std::string version_text(std::string_view version) { return "ORVIK Quiltane " + std::string(version) + "\n"; }

}  // namespace quiltane::cli
