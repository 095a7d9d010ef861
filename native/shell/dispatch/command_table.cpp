/*
 * Turns a command name and a JSON value into a call that is ready to run, or into an error text.
 * prepare_call finds the command and decodes one argument per spec, stopping at the first that
 * fails; PreparedCall::run then hands the decoded list to the command's function and turns an
 * exception into an error result. A PreparedCall points into the table's vector, which a later add
 * may reallocate, so add the commands before preparing calls.
 */
#include "shell/dispatch/command_table.h"

namespace quiltane::bridge {

namespace {

const char* json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "floating point number";
    default:
      return "value";
  }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

}  // namespace

void CommandTable::add(Command command) { commands_.push_back(std::move(command)); }

// The first match wins: of two commands added under one name, the second is never found.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& command : commands_) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

CommandResult PreparedCall::run() const {
  try {
    return command->run(args);
  } catch (const std::exception& e) {
    return command_error(std::string("command ") + command->name + " failed: " + e.what());
  } catch (...) {
    return command_error(std::string("command ") + command->name + " failed");
  }
}

std::expected<PreparedCall, std::string> prepare_call(const CommandTable& table, std::string_view name,
                                                      const nlohmann::json& args) {
  const Command* command = table.find(name);
  if (command == nullptr) return std::unexpected(not_found_text(name));
  // Arguments that are not an object count as an empty one, so a command without required keys can
  // still run when the page sends null. Static, because the reference below may bind to it.
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& object = args.is_object() ? args : empty;

  PreparedCall call{command, {}};
  for (const auto& spec : command->args) {
    const auto it = object.find(spec.key);
    // Null counts as absent only for an optional string. For a required one it goes on to the type
    // check and fails with "invalid type: null, expected a string".
    if (it == object.end() || (it->is_null() && spec.kind == ArgKind::OptionalString)) {
      if (spec.kind == ArgKind::RequiredString) {
        return std::unexpected(
            invalid_args(spec.key, command->name, "command " + command->name + " missing required key " + spec.key));
      }
      // An absent value still takes its slot, so that position i in the decoded list belongs to
      // spec i.
      call.args.emplace_back(std::nullopt);
      continue;
    }
    if (!it->is_string()) {
      return std::unexpected(invalid_args(spec.key, command->name,
                                          std::string("invalid type: ") + json_type_name(*it) + ", expected a string"));
    }
    call.args.emplace_back(it->get<std::string>());
  }
  return call;
}

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace quiltane::bridge
