#pragma once
// The stub model server's rules: which models it lists, which endpoints it
// pretends not to have, and how it answers requests. The format is described
// in README.md beside this file.
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiltane::tools {

enum class StubAction {
  Default,    // the endpoint's own answer (model lists, echo, a test image…)
  Content,    // chat completion with a fixed content ("content" or "label")
  Echo,       // chat completion whose content is the last user message's text
  PickLabel,  // chat completion naming one of the request's allowed labels
  Image,      // image generation answer with the given "data" entries
  Raw,        // the given body, verbatim
  Error,      // an error object {"error":{"message":…}} with an error status
  Drop,       // close the connection without answering
};

struct StubRule {
  // What a request must show for the rule to apply. Unset fields match all.
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> model;
  std::optional<std::string> body_contains;
  std::optional<std::string> user_contains;
  std::optional<std::string> system_contains;
  std::optional<bool> has_image;
  std::optional<bool> has_labels;

  // What to answer.
  StubAction action = StubAction::Default;
  std::string text;           // Content: the content; Raw: the body; Error: the message
  int label_index = 0;        // PickLabel: index into the labels, negative from the end
  nlohmann::json image_data;  // Image: the "data" list
  int status = 200;
  std::string content_type;  // Raw: the answer's Content-Type
  int delay_ms = 0;
  std::optional<int> times;  // how often the rule may apply; unset: always
};

struct StubRules {
  // Entries of the model lists: a name, or an object used verbatim in
  // /api/tags.
  std::vector<nlohmann::json> models;
  std::set<std::string> disabled;
  std::vector<StubRule> rules;
};

StubRules default_stub_rules();

// Reads a rules document; the error names the offending rule and field.
std::expected<StubRules, std::string> parse_stub_rules(const nlohmann::json& doc);

// What the matchers look at in a request, taken apart once.
struct StubRequestView {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> model;
  std::string last_user_text;       // text of the last "user" message, parts joined by "\n"
  std::string system_text;          // all "system" messages, joined by "\n"
  bool has_image = false;           // the last user message holds an image part
  std::vector<std::string> labels;  // from its "Allowed labels: a, b." line
};

StubRequestView view_request(const std::string& method, const std::string& path, const std::string& body);

bool rule_matches(const StubRule& rule, const StubRequestView& request);

}  // namespace quiltane::tools
