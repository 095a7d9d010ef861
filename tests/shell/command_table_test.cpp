/*
 * Checks how a call from the page is looked up, has its arguments decoded, is run and is answered.
 * test_table() builds a small table whose handlers echo, return fixed values, fail or throw;
 * outcome() sends a call through prepare_call and then run, and folds the result into one string.
 * A failure in either step ends as "err:" and its text, a success as "ok:" and the value in JSON.
 * The texts are compared exactly, since they are what the page sees.
 */
#include <gtest/gtest.h>

#include "shell/dispatch/command_table.h"

namespace quiltane::bridge {
namespace {

using nlohmann::json;

// A table shaped like the program's: four arguments read in order, as local_http has.
CommandTable test_table() {
  CommandTable table;
  // The order of this list matters twice: arguments are decoded in it, which decides the failure
  // reported first, and the handler receives them by position in it.
  table.add({"local_http",
             {{"method", ArgKind::RequiredString},
              {"url", ArgKind::RequiredString},
              {"body", ArgKind::OptionalString},
              {"auth", ArgKind::OptionalString}},
             Ordering::Concurrent,
             [](const DecodedArgs& a) -> CommandResult {
               json seen = json::array();
               // An absent or null optional argument reaches the handler as an empty optional and
               // is shown as null, which keeps it apart from an empty string.
               for (const auto& v : a) seen.push_back(v ? json(*v) : json(nullptr));
               // Returns the list as a JSON string, not as a list. outcome() dumps it once more,
               // hence the escaped quotes in the expected values: ok:"[\"GET\",\"u\",null,null]".
               return json(seen.dump());
             }});
  table.add({"empty", {}, Ordering::Concurrent, [](const DecodedArgs&) -> CommandResult { return json(""); }});
  table.add({"nothing", {}, Ordering::Serial, [](const DecodedArgs&) -> CommandResult { return json(nullptr); }});
  // The blank at the end of the text shows that a command's own error is passed on without
  // trimming or a prefix.
  table.add({"fails", {}, Ordering::Concurrent, [](const DecodedArgs&) -> CommandResult {
               return command_error("HTTP 500 ");
             }});
  // The exception must not leave run(): it is expected back as an ordinary error, "command throws
  // failed: boom".
  table.add({"throws", {}, Ordering::Concurrent, [](const DecodedArgs&) -> CommandResult {
               throw std::runtime_error("boom");
             }});
  return table;
}

// Runs a call the way the bridge does and gives the page-visible outcome:
// "ok:" + JSON of the value, or "err:" + the rejection string.
std::string outcome(const CommandTable& table, const std::string& name, const json& args) {
  // Unknown names and bad arguments fail here, before the handler is touched; errors of the
  // command itself come from run() below.
  auto call = prepare_call(table, name, args);
  if (!call) return "err:" + call.error();
  auto result = call->run();
  if (!result) return "err:" + result.error();
  return "ok:" + result->dump();
}

// Decoding stops at the first failure: {"method": true} also lacks url, yet only the wrong type of
// method is reported. Names are matched with case, and keys the command does not declare are
// ignored.
TEST(CommandTable, DispatchAndArgumentDecoding) {
  const CommandTable table = test_table();
  const std::string prefix = "err:invalid args ";
  struct Case {
    const char* name;
    std::string command;
    // Arguments that are not an object (null, a list, a string) are treated like an object without
    // keys, so the first required key is reported as missing.
    json args;
    std::string expected;
  } cases[] = {
      {"all given",
       "local_http",
       {{"method", "GET"}, {"url", "u"}, {"body", "b"}, {"auth", "a"}},
       R"(ok:"[\"GET\",\"u\",\"b\",\"a\"]")"},
      {"optional absent", "local_http", {{"method", "GET"}, {"url", "u"}}, R"(ok:"[\"GET\",\"u\",null,null]")"},
      {"optional null",
       "local_http",
       {{"method", "GET"}, {"url", "u"}, {"body", nullptr}, {"auth", nullptr}},
       R"(ok:"[\"GET\",\"u\",null,null]")"},
      {"empty strings stay",
       "local_http",
       {{"method", ""}, {"url", ""}, {"body", ""}, {"auth", ""}},
       R"(ok:"[\"\",\"\",\"\",\"\"]")"},
      {"extra key ignored",
       "local_http",
       {{"method", "GET"}, {"url", "u"}, {"timeout", 5}},
       R"(ok:"[\"GET\",\"u\",null,null]")"},
      {"only method",
       "local_http",
       {{"method", "GET"}},
       prefix + "`url` for command `local_http`: command local_http missing required key url"},
      {"no args object", "local_http", json(nullptr),
       prefix + "`method` for command `local_http`: command local_http missing required key method"},
      {"args a list", "local_http", json::array({"GET", "u"}),
       prefix + "`method` for command `local_http`: command local_http missing required key method"},
      {"args a string", "local_http", json("GET"),
       prefix + "`method` for command `local_http`: command local_http missing required key method"},
      {"method a number",
       "local_http",
       {{"method", 1}, {"url", "u"}},
       prefix + "`method` for command `local_http`: invalid type: integer, expected a string"},
      {"required null",
       "local_http",
       {{"method", nullptr}, {"url", "u"}},
       prefix + "`method` for command `local_http`: invalid type: null, expected a string"},
      {"first failure wins",
       "local_http",
       {{"method", true}},
       prefix + "`method` for command `local_http`: invalid type: boolean, expected a string"},
      {"optional an object",
       "local_http",
       {{"method", "GET"}, {"url", "u"}, {"body", {{"a", 1}}}},
       prefix + "`body` for command `local_http`: invalid type: map, expected a string"},
      {"optional a list",
       "local_http",
       {{"method", "GET"}, {"url", "u"}, {"auth", json::array()}},
       prefix + "`auth` for command `local_http`: invalid type: sequence, expected a string"},
      {"optional a float",
       "local_http",
       {{"method", "GET"}, {"url", "u"}, {"body", 1.5}},
       prefix + "`body` for command `local_http`: invalid type: floating point number, expected a string"},
      {"upper-case name", "LOCAL_HTTP", json::object(), "err:Command LOCAL_HTTP not found"},
      {"unknown name", "rm", json::object(), "err:Command rm not found"},
      {"empty string result", "empty", json::object(), R"(ok:"")"},
      {"null result", "nothing", json::object(), "ok:null"},
      {"command error unchanged", "fails", json::object(), "err:HTTP 500 "},
      {"a throwing command becomes an error", "throws", json::object(), "err:command throws failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(table, c.command, c.args), c.expected);
  }
}

// The ACL text is checked directly because no call made through outcome() gives it. The other is
// the same text an unknown name gets from prepare_call.
TEST(CommandTable, RejectionTexts) {
  EXPECT_EQ(not_allowed_text("local_http"), "Command local_http not allowed by ACL");
  EXPECT_EQ(not_found_text("LOCAL_HTTP"), "Command LOCAL_HTTP not found");
}

}  // namespace
}  // namespace quiltane::bridge
