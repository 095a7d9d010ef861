// The command line as a launch reads it, and the running program's answers
// as the caller's terminal shows them.
#include "shell/config/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quiltane::cli {
namespace {

using Args = std::vector<std::string>;

// Each row goes through parse and then page_request, so it fixes both how the arguments are read
// and what the page is asked as a result. The order of options makes no difference: --json may
// come before --status, and --background before --start.
TEST(CommandLine, EachCommandAndItsRequest) {
  struct Case {
    Args args;
    Action action;
    bool json;
    // Stays 0 for every command but --pause, where hours are folded in: 1h30m gives 60 + 30 = 90.
    int minutes;
    nlohmann::json page;  // what the page is asked; null: nothing
  } cases[] = {
      {{}, Action::Show, false, 0, nullptr},
      {{"--background"}, Action::Background, false, 0, {{"cmd", "earns"}}},
      {{"--status"}, Action::Status, false, 0, {{"cmd", "status"}}},
      {{"--status", "--json"}, Action::Status, true, 0, {{"cmd", "status"}}},
      {{"--json", "--status"}, Action::Status, true, 0, {{"cmd", "status"}}},
      {{"--start"}, Action::Start, false, 0, {{"cmd", "start"}}},
      {{"--start", "--background"}, Action::Start, false, 0, {{"cmd", "start"}}},
      {{"--background", "--start"}, Action::Start, false, 0, {{"cmd", "start"}}},
      {{"--stop"}, Action::Stop, false, 0, {{"cmd", "stop"}}},
      {{"--pause", "30m"}, Action::Pause, false, 30, {{"cmd", "pause"}, {"minutes", 30}}},
      {{"--pause=1h30m"}, Action::Pause, false, 90, {{"cmd", "pause"}, {"minutes", 90}}},
      {{"--resume"}, Action::Resume, false, 0, {{"cmd", "resume"}}},
      {{"--quit"}, Action::Quit, false, 0, {{"cmd", "quit"}}},
      {{"--version"}, Action::Version, false, 0, nullptr},
      {{"--help"}, Action::Help, false, 0, nullptr},
      {{"-h"}, Action::Help, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.args);
    // Stops the test on a refused row, since the checks below reach into the parsed request.
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.args) << ": " << got.error();
    EXPECT_EQ(got->action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got->json, c.json) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got->minutes, c.minutes) << ::testing::PrintToString(c.args);
    // --background has two roles. Alone it is an action of its own and leaves this flag false;
    // next to --start it only sets the flag. The rows with Action::Start and two arguments are
    // exactly the ones that combine them, while --status --json also has two arguments but is no
    // Start.
    EXPECT_EQ(got->background, c.action == Action::Start && c.args.size() == 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(page_request(*got), c.page) << ::testing::PrintToString(c.args);
  }
}

// Accepted are minutes, hours, or hours followed by minutes, with a total from 1 to 1440 minutes.
// Both ends are covered: 24h is 24 * 60 = 1440 and passes, 24h1m is 1441 and does not.
TEST(CommandLine, Durations) {
  struct Case {
    const char* text;
    int minutes;  // 0: refused
    // The two reasons are kept apart: "out of range" is for text of the right form with a total
    // outside the limits, such as 25h, and "not a duration" for text of the wrong form. 1h60m
    // counts as wrong form although its total would fit, and so does a number with as many digits
    // as 99999999m.
    const char* why = "";
  } cases[] = {
      {"1m", 1},
      {"30m", 30},
      {"90m", 90},
      {"2h", 120},
      {"1h30m", 90},
      {"24h", 1440},
      {"23h59m", 1439},
      {"1440m", 1440},
      {"0m", 0, "out of range"},
      {"24h1m", 0, "out of range"},
      {"1441m", 0, "out of range"},
      {"25h", 0, "out of range"},
      {"", 0, "not a duration"},
      {"30", 0, "not a duration"},
      {"h", 0, "not a duration"},
      {"1h60m", 0, "not a duration"},
      {"30m1h", 0, "not a duration"},
      {"-5m", 0, "not a duration"},
      {"1.5h", 0, "not a duration"},
      {"30M", 0, "not a duration"},
      {"30m ", 0, "not a duration"},
      {"99999999m", 0, "not a duration"},
  };
  for (const Case& c : cases) {
    const auto got = parse_duration(c.text);
    // 0 can mark a refused row because no accepted duration is 0 minutes.
    if (c.minutes > 0) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.minutes) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " read as " << *got;
      // The error quotes the text as given, so the trailing blank in '30m ' stays visible. The
      // --pause usage error carries this same text in its brackets.
      EXPECT_EQ(got.error(), std::string(c.why) + ": '" + c.text + "'");
    }
  }
}

// A usage error names the option at fault and the forms it takes.
TEST(CommandLine, UsageErrorsNameTheOptionAndItsForms) {
  const std::string options =
      "The options: --background, --status [--json], --start, --stop, --pause DURATION, --resume, --quit, "
      "--version, --help\n";
  // Shared start of the --pause errors; the bracket after it tells what was wrong with the value.
  const std::string forms = "--pause takes a duration: 30m, 2h or 1h30m, from 1 minute to 24 hours";
  struct Case {
    Args args;
    std::string first_line;
    // False for the --pause errors, which give the forms of a duration in place of the list of
    // options.
    bool lists_options;
  } cases[] = {
      {{"--frobnicate"}, "orvik-quiltane: unknown option '--frobnicate'", true},
      {{"-q"}, "orvik-quiltane: unknown option '-q'", true},
      {{"notes.txt"}, "orvik-quiltane: unexpected argument 'notes.txt'", true},
      {{"--start", "--stop"}, "orvik-quiltane: one command at a time: --start and --stop were both given", true},
      {{"--background", "--stop"},
       "orvik-quiltane: one command at a time: --background and --stop were both given",
       true},
      {{"--start", "--background", "--background"},
       "orvik-quiltane: one command at a time: --start and --background were both given",
       true},
      {{"--status", "--status"}, "orvik-quiltane: one command at a time: --status and --status were both given", true},
      {{"--json"}, "orvik-quiltane: --json goes with --status: orvik-quiltane --status --json", true},
      {{"--start", "--json"}, "orvik-quiltane: --json goes with --status: orvik-quiltane --status --json", true},
      {{"--quit=now"}, "orvik-quiltane: --quit takes no value", true},
      {{"--pause"}, "orvik-quiltane: " + forms + " (none given)", false},
      {{"--pause", "soon"}, "orvik-quiltane: " + forms + " (not a duration: 'soon')", false},
      {{"--pause=25h"}, "orvik-quiltane: " + forms + " (out of range: '25h')", false},
      {{"--pause", "0m", "--status"}, "orvik-quiltane: " + forms + " (out of range: '0m')", false},
  };
  for (const Case& c : cases) {
    // Arguments are judged from left to right, and the first fault is the one reported: --pause 0m
    // --status complains about 0m, not about two commands. In --start --background --background
    // the first --background is taken as the flag of --start, and only the second one clashes.
    const auto got = parse(c.args);
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(c.args);
    // Compares the text before the first line break. Without a line break, find gives npos and
    // substr keeps the whole message.
    EXPECT_EQ(got.error().substr(0, got.error().find('\n')), c.first_line);
    EXPECT_EQ(got.error().find(options) != std::string::npos, c.lists_options) << got.error();
  }
}

// The page's "log" request writes in the Activity log for the native side
// alone: no launch can send it.
TEST(CommandLine, NoLaunchWritesInTheActivityLog) {
  for (const Args& args : {Args{"--log"}, Args{"--log", "text"}, Args{"--log=text"}, Args{"--cmd=log"}}) {
    EXPECT_FALSE(parse(args).has_value()) << ::testing::PrintToString(args);
  }
  // Builds each request by hand instead of through parse, so page_request is checked for these
  // actions whatever the command line accepts.
  for (Action action : {Action::Show, Action::Background, Action::Status, Action::Start, Action::Stop, Action::Pause,
                        Action::Resume, Action::Quit, Action::Version, Action::Help}) {
    Request request;
    request.action = action;
    const nlohmann::json page = page_request(request);
    // The null check has to come first: value() throws on JSON that is not an object, and actions
    // such as Show ask the page nothing.
    EXPECT_TRUE(page.is_null() || page.value("cmd", "") != "log") << page.dump();
  }
}

// The two lists together hold the ten actions. Start is in the second one: it can be given when no
// program runs yet, while Stop, Pause and Resume act on one that does.
TEST(CommandLine, OnlyCommandsAboutARunningProgramNeedOne) {
  for (Action action : {Action::Status, Action::Stop, Action::Pause, Action::Resume, Action::Quit}) {
    EXPECT_TRUE(needs_running_program(action));
  }
  for (Action action : {Action::Show, Action::Background, Action::Start, Action::Version, Action::Help}) {
    EXPECT_FALSE(needs_running_program(action));
  }
}

TEST(CommandLine, AnswersAsPrinted) {
  // nlohmann::json keeps object keys sorted, so the order expected in the JSON rows (state,
  // reason, tasks and so on) has to be made by printed_answer. The key "extra" checks that
  // unlisted keys are dropped.
  const nlohmann::json status = {{"model", "llama3"},   {"endpoint", "http://127.0.0.1:11434"},
                                 {"state", "earning"},  {"reason", "Earning."},
                                 {"tasks", 42},         {"earned", 10.5},
                                 {"last_answer_s", 12}, {"extra", "not printed"}};
  const Request plain{Action::Status, false, 0};
  // Differs from plain only in the second value, the JSON switch; with it the status object is
  // printed in place of the text.
  const Request json{Action::Status, true, 0};
  const Request start{Action::Start, false, 0};
  struct Case {
    const char* name;
    Request request;
    nlohmann::json answer;
    // Just one of the two is filled: out for an answer with code 0, err for a refusal or an
    // unreadable answer. Either ends in a line break.
    std::string out, err;
    // Code 0 gives kDone; code 1, a missing code and an answer that is no object give kRefused.
    int status;
  } cases[] = {
      {"status",
       plain,
       {{"code", 0}, {"text", "Earning · 42 tasks"}, {"status", status}},
       "Earning · 42 tasks\n",
       "",
       kDone},
      {"status as JSON, keys in their order",
       json,
       {{"code", 0}, {"text", "Earning"}, {"status", status}},
       R"({"state":"earning","reason":"Earning.","tasks":42,"earned":10.5,"last_answer_s":12,)"
       R"("endpoint":"http://127.0.0.1:11434","model":"llama3"})"
       "\n",
       "",
       kDone},
      {"status as JSON with keys missing, in ASCII",
       json,
       {{"code", 0}, {"text", "Stopped"}, {"status", {{"state", "stopped"}, {"reason", "Waiting for it… ·"}}}},
       R"({"state":"stopped","reason":"Waiting for it\u2026 \u00b7","tasks":null,"earned":null,"last_answer_s":null,"endpoint":null,)"
       R"("model":null})"
       "\n",
       "",
       kDone},
      {"refused", start, {{"code", 1}, {"text", "pick a text model first"}}, "", "pick a text model first\n", kRefused},
      {"no code", start, {{"text", "x"}}, "", "orvik-quiltane: the program gave no answer it could read\n", kRefused},
      {"not an object", start, "done", "", "orvik-quiltane: the program gave no answer it could read\n", kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Printed got = printed_answer(c.request, c.answer);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
  }
}

}  // namespace
}  // namespace quiltane::cli
