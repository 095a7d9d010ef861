#pragma once
// The bridge's command table and the pure half of a call: reading the
// arguments of a named command from the page's JSON and running it. No GTK, no
// WebKit: the glue in bridge.cpp only moves calls and answers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/command_result.h"

namespace quiltane::bridge {

enum class ArgKind { RequiredString, OptionalString };

struct ArgSpec {
  std::string key;
  ArgKind kind;
};

// Decoded arguments in the command's order; an optional string that was absent
// or null is std::nullopt.
using DecodedArgs = std::vector<std::optional<std::string>>;

enum class Ordering {
  Concurrent,  // calls may overlap, each on a thread of its own
  Serial,      // the command's calls run one after another, in call order, on a
               // thread of that command's own: they wait for each other, never
               // for another command's calls
};

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  Ordering ordering = Ordering::Concurrent;
  std::function<CommandResult(const DecodedArgs&)> run;
};

class CommandTable {
 public:
  void add(Command command);
  const Command* find(std::string_view name) const;  // exact, case-sensitive

 private:
  std::vector<Command> commands_;
};

// A call that passed dispatch and argument decoding, ready to run.
struct PreparedCall {
  const Command* command;
  DecodedArgs args;

  CommandResult run() const;  // never throws
};

// Looks the command up and decodes its arguments, in the table's order; the
// first failing argument ends decoding. Errors are the page-visible texts.
std::expected<PreparedCall, std::string> prepare_call(const CommandTable& table, std::string_view name,
                                                      const nlohmann::json& args);

std::string not_allowed_text(std::string_view name);
std::string not_found_text(std::string_view name);

}  // namespace quiltane::bridge
