/*
 * Turns a JSON rules document into StubRules, takes a request apart into a StubRequestView, and
 * decides whether a rule fits that view. Parsing is strict: an unknown key or a wrong type rejects
 * the whole document with a message, so a misspelled field cannot silently widen a rule. Requests
 * are read leniently instead, and whatever cannot be understood leaves its field empty. The order
 * of the rules is kept, because the server uses the first one that matches.
 */
#include "stub_rules.h"

#include <array>
#include <string_view>

namespace quiltane::tools {
namespace {

using nlohmann::json;

// Matched exactly, including case and the trailing space.
constexpr std::string_view kLabelsLead = "Allowed labels: ";

// A key added here also needs a branch in read_match, whose last else takes any remaining name as
// system_contains.
constexpr std::array<std::string_view, 8> kMatchKeys = {
    "method", "path", "model", "body_contains", "user_contains", "system_contains", "has_image", "has_labels"};

// read_action treats whatever it does not name as "error", so a new key here needs its own branch
// there.
constexpr std::array<std::string_view, 8> kActionKeys = {"content", "label", "echo",  "pick_label",
                                                         "image",   "raw",   "error", "drop"};

constexpr std::array<std::string_view, 4> kModifierKeys = {"status", "content_type", "delay_ms", "times"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Fills the rule as it goes and may leave it half set on an error, which is harmless as read_rule
// then discards it. An empty object sets nothing and so matches every request.
std::expected<void, std::string> read_match(const json& match, StubRule& rule) {
  if (!match.is_object()) return std::unexpected("\"match\" must be an object");
  for (const auto& [key, value] : match.items()) {
    if (!one_of(kMatchKeys, key)) return std::unexpected("unknown match field \"" + key + "\"");
    if (key == "has_image" || key == "has_labels") {
      if (!value.is_boolean()) return std::unexpected("\"" + key + "\" must be true or false");
      (key == "has_image" ? rule.has_image : rule.has_labels) = value.get<bool>();
      continue;
    }
    if (!value.is_string()) return std::unexpected("\"" + key + "\" must be a string");
    const std::string text = value.get<std::string>();
    if (key == "method")
      rule.method = text;
    else if (key == "path")
      rule.path = text;
    else if (key == "model")
      rule.model = text;
    else if (key == "body_contains")
      rule.body_contains = text;
    else if (key == "user_contains")
      rule.user_contains = text;
    else
      rule.system_contains = text;
  }
  return {};
}

std::expected<void, std::string> read_action(const std::string& key, const json& value, StubRule& rule) {
  if (key == "content" || key == "label") {
    if (!value.is_string()) return std::unexpected("\"" + key + "\" must be a string");
    rule.action = StubAction::Content;
    rule.text = value.get<std::string>();
  } else if (key == "echo" || key == "drop") {
    // Only true is accepted. A false is an error rather than a way to switch the action off.
    if (value != true) return std::unexpected("\"" + key + "\" must be true");
    rule.action = key == "echo" ? StubAction::Echo : StubAction::Drop;
  } else if (key == "pick_label") {
    if (!value.is_number_integer()) return std::unexpected("\"pick_label\" must be an index");
    rule.action = StubAction::PickLabel;
    rule.label_index = value.get<int>();
  } else if (key == "image") {
    if (!value.is_object() && !value.is_array()) {
      return std::unexpected("\"image\" must be an object or a list");
    }
    rule.action = StubAction::Image;
    // A single object is wrapped, so the answer's "data" is a list in either case.
    rule.image_data = value.is_array() ? value : json::array({value});
  } else if (key == "raw") {
    rule.action = StubAction::Raw;
    // A string is sent as it stands, which allows bodies that are not JSON. Other values are
    // serialized compactly, so {"a": 1} goes out as {"a":1}.
    rule.text = value.is_string() ? value.get<std::string>() : value.dump();
  } else {  // "error"
    if (!value.is_string()) return std::unexpected("\"error\" must be a string");
    rule.action = StubAction::Error;
    rule.text = value.get<std::string>();
    rule.status = 500;
  }
  return {};
}

// A rule without an action keeps StubAction::Default, so a match with only "delay_ms" slows down
// the endpoint's usual answer.
std::expected<StubRule, std::string> read_rule(const json& doc) {
  if (!doc.is_object()) return std::unexpected("a rule must be an object");
  StubRule rule;
  int actions = 0;
  for (const auto& [key, value] : doc.items()) {
    if (key == "match") {
      if (auto ok = read_match(value, rule); !ok) return std::unexpected(ok.error());
    } else if (one_of(kActionKeys, key)) {
      // "content" and "label" count as two actions although they do the same thing.
      if (++actions > 1) return std::unexpected("a rule takes one action, found a second: " + key);
      if (auto ok = read_action(key, value, rule); !ok) return std::unexpected(ok.error());
    } else if (!one_of(kModifierKeys, key) && key != "comment") {
      return std::unexpected("unknown rule field \"" + key + "\"");
    }
  }
  // Modifiers last, so that "status" overrides the 500 that "error" implies.
  if (doc.contains("status")) {
    // The document is const, and operator[] on a const object requires the key to exist, hence the
    // contains check before each modifier.
    const json& status = doc["status"];
    // The type is tested first because get<int> throws on a value that is not a number.
    if (!status.is_number_integer() || status.get<int>() < 100 || status.get<int>() > 599) {
      return std::unexpected("\"status\" must be an HTTP status code");
    }
    rule.status = status.get<int>();
  }
  if (doc.contains("content_type")) {
    if (!doc["content_type"].is_string()) return std::unexpected("\"content_type\" must be a string");
    rule.content_type = doc["content_type"].get<std::string>();
  }
  if (doc.contains("delay_ms")) {
    if (!doc["delay_ms"].is_number_integer() || doc["delay_ms"].get<int>() < 0) {
      return std::unexpected("\"delay_ms\" must be a whole number of milliseconds");
    }
    rule.delay_ms = doc["delay_ms"].get<int>();
  }
  if (doc.contains("times")) {
    if (!doc["times"].is_number_integer() || doc["times"].get<int>() < 0) {
      return std::unexpected("\"times\" must be a whole number");
    }
    // Zero is allowed and makes a rule that does not match at all.
    rule.times = doc["times"].get<int>();
  }
  return rule;
}

// The text of a chat message's content: the string itself, or the "text" of
// each text part joined by line feeds.
std::string content_text(const json& content, bool& has_image) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  // Null, missing or otherwise unusable content gives an empty text. has_image is only ever set to
  // true here, so clearing it is up to the caller.
  if (!content.is_array()) return text;
  for (const json& part : content) {
    if (!part.is_object()) continue;
    // A part without a type yields null, which equals neither string below and is skipped.
    const json type = part.value("type", json());
    if (type == "image_url") has_image = true;
    if (type == "text" && part.contains("text") && part["text"].is_string()) {
      if (!text.empty()) text += '\n';
      text += part["text"].get<std::string>();
    }
  }
  return text;
}

// "…\nAllowed labels: a, b.\n…" gives {a, b}.
std::vector<std::string> allowed_labels(const std::string& text) {
  std::vector<std::string> labels;
  // Only the first occurrence counts, and the list ends with its line.
  const auto lead = text.find(kLabelsLead);
  if (lead == std::string::npos) return labels;
  const auto begin = lead + kLabelsLead.size();
  const auto line_end = text.find('\n', begin);
  std::string line = text.substr(begin, line_end == std::string::npos ? std::string::npos : line_end - begin);
  // Removes one full stop, so that "a, b." ends in the label "b" and not "b.".
  if (line.ends_with('.')) line.pop_back();
  std::size_t from = 0;
  while (true) {
    const auto comma = line.find(", ", from);
    // With the line "cat, dog", the first pass takes "cat" and moves from to 5, and the second
    // finds no comma and takes the rest. An empty line still gives one empty label, so the result
    // is empty only when the lead is absent.
    labels.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 2;
  }
  return labels;
}

}  // namespace

StubRules default_stub_rules() {
  StubRules rules;
  rules.models = {"llama3.2:latest", "llava:7b"};
  return rules;
}

std::expected<StubRules, std::string> parse_stub_rules(const json& doc) {
  if (!doc.is_object()) return std::unexpected("the rules document must be a JSON object");
  // Starts from the defaults, so a document without "models" still lists the two built-in ones,
  // while an empty list there leaves none.
  StubRules out = default_stub_rules();
  for (const auto& [key, value] : doc.items()) {
    if (key == "models") {
      if (!value.is_array()) return std::unexpected("\"models\" must be a list");
      out.models.assign(value.begin(), value.end());
    } else if (key == "disabled") {
      if (!value.is_array()) return std::unexpected("\"disabled\" must be a list of paths");
      for (const json& path : value) {
        if (!path.is_string()) return std::unexpected("\"disabled\" must be a list of paths");
        out.disabled.insert(path.get<std::string>());
      }
    } else if (key == "rules") {
      if (!value.is_array()) return std::unexpected("\"rules\" must be a list");
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto rule = read_rule(value[i]);
        // The rule number in the message counts from zero.
        if (!rule) return std::unexpected("rule " + std::to_string(i) + ": " + rule.error());
        out.rules.push_back(std::move(*rule));
      }
    } else if (key != "comment") {
      return std::unexpected("unknown field \"" + key + "\"");
    }
  }
  return out;
}

// A body that is not a JSON object still gives a view with method, path and raw body, so rules on
// those can match any request.
StubRequestView view_request(const std::string& method, const std::string& path, const std::string& body) {
  StubRequestView view;
  view.method = method;
  view.path = path;
  view.body = body;
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return view;
  if (doc.contains("model") && doc["model"].is_string()) view.model = doc["model"].get<std::string>();
  if (!doc.contains("messages") || !doc["messages"].is_array()) return view;
  for (const json& message : doc["messages"]) {
    if (!message.is_object()) continue;
    const json role = message.value("role", json());
    const json content = message.value("content", json());
    if (role == "system") {
      // Images in system messages do not count towards has_image.
      bool ignored = false;
      if (!view.system_text.empty()) view.system_text += '\n';
      view.system_text += content_text(content, ignored);
    } else if (role == "user") {
      // Cleared for each user message, so an image earlier in the conversation is forgotten when a
      // later one has only text.
      view.has_image = false;
      view.last_user_text = content_text(content, view.has_image);
    }
  }
  view.labels = allowed_labels(view.last_user_text);
  return view;
}

// All conditions must hold at once. The function changes nothing, so counting down "times" after a
// match is left to the caller.
bool rule_matches(const StubRule& rule, const StubRequestView& request) {
  const auto contains = [](const std::string& haystack, const std::optional<std::string>& needle) {
    // An unset needle matches, and so does an empty one, which is found at position 0 of any text.
    return !needle || haystack.find(*needle) != std::string::npos;
  };
  if (rule.times && *rule.times <= 0) return false;
  if (rule.method && *rule.method != request.method) return false;
  if (rule.path && *rule.path != request.path) return false;
  // Compares the two optionals themselves: a request that names no model fails any rule that asks
  // for one.
  if (rule.model && rule.model != request.model) return false;
  if (rule.has_image && *rule.has_image != request.has_image) return false;
  if (rule.has_labels && *rule.has_labels != !request.labels.empty()) return false;
  return contains(request.body, rule.body_contains) && contains(request.last_user_text, rule.user_contains) &&
         contains(request.system_text, rule.system_contains);
}

}  // namespace quiltane::tools
