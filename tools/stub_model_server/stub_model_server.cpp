/*
 * Serves canned model-server answers over HTTP and keeps a record of the requests that reach its
 * catch-all handler. Such a request is logged, matched in order against the current rules and
 * answered by the first rule that fits, or by the endpoint's default. The rules, the log and the
 * completion counter are shared between handlers under one non-recursive mutex, which is released
 * before any waiting or answering, because the answering code takes it again. Rules come from the
 * built-in set, a file reread when its timestamp changes, or a posted document, and the options
 * are laid over them each time.
 */
#include "stub_model_server.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

namespace quiltane::tools {
namespace {

using nlohmann::json;

// A 1×1 PNG, the image every default image generation returns.
constexpr const char* kTinyPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

constexpr const char* kImageDescription = "A small test image.";

// The default reply to a classification: no letter or digit in it, so that no
// label matches it and a client falls back to whatever it does with a reply it
// cannot read. A test that needs a particular label names it in a rule.
constexpr const char* kNoLabelReply = "?";

long long unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_image_path(const std::string& path) {
  return path == "/images/generations" || path == "/v1/images/generations";
}

// Parses with exceptions turned off, so malformed JSON comes back as a discarded value and becomes
// an error string instead of a throw.
std::expected<json, std::string> read_json_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return std::unexpected(path + " is not valid JSON");
  return doc;
}

// Takes the first of the three keys that holds a string, so {"model": "a", "id": "b"} gives "a".
// Entries with none of them give an empty name and still appear in the /v1/models list.
std::string model_name(const json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_object()) {
    for (const char* key : {"name", "model", "id"}) {
      if (entry.contains(key) && entry[key].is_string()) return entry[key].get<std::string>();
    }
  }
  return "";
}

// Invalid UTF-8 is replaced while serializing. The default handler would throw, and bodies
// received from clients end up in the answer to /_stub/log.
void set_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

}  // namespace

// The Outage member is initialized from options_.host, so options_ has to stay declared ahead of
// it in the class.
StubModelServer::StubModelServer(StubModelOptions options) : options_(std::move(options)) {
  // Headers and body go out in separate writes; without this, Nagle's
  // algorithm holds the body back until the client's delayed ACK, some 40 ms
  // per answer.
  server_.set_tcp_nodelay(true);
  install_routes();
}

// Stops while all members are still alive, because the route handlers capture this.
StubModelServer::~StubModelServer() { stop(); }

// Rules and log file are prepared before the thread starts, so an unreadable rules file or log
// file is reported without the server ever listening.
std::expected<int, std::string> StubModelServer::start() {
  {
    std::lock_guard lock(mutex_);
    rules_ = default_stub_rules();
    if (!options_.rules_file.empty()) {
      auto doc = read_json_file(options_.rules_file);
      if (!doc) return std::unexpected(doc.error());
      auto rules = parse_stub_rules(*doc);
      if (!rules) return std::unexpected(options_.rules_file + ": " + rules.error());
      rules_ = std::move(*rules);
      std::error_code ec;
      rules_stamp_ = std::filesystem::last_write_time(options_.rules_file, ec);
    }
    // Options win over the file: a model list there replaces the file's list, while disabled paths
    // are added to it. The same two steps follow in set_rules, the reset route and
    // reload_rules_if_changed, and must stay alike in all of them.
    if (!options_.models.empty()) rules_.models.assign(options_.models.begin(), options_.models.end());
    rules_.disabled.insert(options_.disabled.begin(), options_.disabled.end());
  }
  if (auto opened = log_file_.open(options_.log_file); !opened) {
    return std::unexpected(opened.error());
  }
  return thread_.start(options_.host, options_.port);
}

// A handler may be inside delay_.wait and an outage may be scheduled, so both are cancelled before
// the serving thread is stopped.
void StubModelServer::stop() {
  delay_.cancel();
  outage_.cancel();
  thread_.stop();
}

// Parses before taking the lock and swaps in the result only on success, so a bad document leaves
// the current rules in force. rules_stamp_ is left alone: an unchanged rules file therefore does
// not overwrite what was set here.
std::expected<void, std::string> StubModelServer::set_rules(const json& doc) {
  auto rules = parse_stub_rules(doc);
  if (!rules) return std::unexpected(rules.error());
  std::lock_guard lock(mutex_);
  rules_ = std::move(*rules);
  if (!options_.models.empty()) rules_.models.assign(options_.models.begin(), options_.models.end());
  rules_.disabled.insert(options_.disabled.begin(), options_.disabled.end());
  return {};
}

json StubModelServer::request_log() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while new requests are being
  // logged.
  return log_;
}

void StubModelServer::install_routes() {
  // httplib tries handlers in the order they were registered, so the /_stub routes must come
  // before the ".*" patterns. Requests they take do not pass through handle and so stay out of the
  // log.
  server_.Get("/_stub/log",
              [this](const httplib::Request&, httplib::Response& res) { set_json(res, 200, request_log()); });
  server_.Post("/_stub/rules", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = json::parse(req.body, nullptr, false);
    auto applied = doc.is_discarded() ? std::expected<void, std::string>(std::unexpected("the body is not valid JSON"))
                                      : set_rules(doc);
    if (applied) {
      set_json(res, 200, {{"ok", true}});
    } else {
      set_json(res, 400, {{"ok", false}, {"error", applied.error()}});
    }
  });
  server_.Post("/_stub/outage", [this](const httplib::Request& req, httplib::Response& res) {
    const json doc = json::parse(req.body, nullptr, false);
    // A body that failed to parse is not an object either, so this one test covers it too. The
    // type check comes before the comparison with zero.
    if (!doc.is_object() || !doc.contains("ms") || !doc["ms"].is_number_integer() || doc["ms"] < 0) {
      set_json(res, 400, {{"ok", false}, {"error", "the body must be {\"ms\": N}"}});
      return;
    }
    // Scheduled rather than done at once, since the server must not be taken off the network from
    // inside a request handler.
    outage_.schedule(std::chrono::milliseconds(doc["ms"].get<long long>()));
    set_json(res, 200, {{"ok", true}});
  });
  server_.Post("/_stub/reset", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Clears only the log in memory. The log file and the completion counter carry on, so
    // completion ids do not start over.
    log_ = json::array();
    rules_stamp_.reset();  // the rules file is read again at the next request
    if (options_.rules_file.empty()) {
      rules_ = default_stub_rules();
      if (!options_.models.empty()) rules_.models.assign(options_.models.begin(), options_.models.end());
      rules_.disabled.insert(options_.disabled.begin(), options_.disabled.end());
    }
    set_json(res, 200, {{"ok", true}});
  });
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Delete(".*", handler);
}

// The caller must hold mutex_, as this reads and replaces rules_ without locking.
void StubModelServer::reload_rules_if_changed() {
  if (options_.rules_file.empty()) return;
  std::error_code ec;
  const auto stamp = std::filesystem::last_write_time(options_.rules_file, ec);
  // Any difference counts, including an older timestamp, and an empty stamp after a reset differs
  // from every real one. If the file's time cannot be read, the present rules stay.
  if (ec || stamp == rules_stamp_) return;
  // Stored before parsing, so a broken file is reported once per change and not again at each
  // request.
  rules_stamp_ = stamp;
  auto doc = read_json_file(options_.rules_file);
  auto rules = doc ? parse_stub_rules(*doc) : std::unexpected(doc.error());
  if (!rules) {
    std::cerr << "quiltane-stub-model: keeping the previous rules: " << rules.error() << '\n';
    return;
  }
  rules_ = std::move(*rules);
  if (!options_.models.empty()) rules_.models.assign(options_.models.begin(), options_.models.end());
  rules_.disabled.insert(options_.disabled.begin(), options_.disabled.end());
}

void StubModelServer::handle(const httplib::Request& req, httplib::Response& res) {
  const json record = {{"method", req.method},    {"path", req.path},
                       {"query", raw_query(req)}, {"headers", headers_json(req.headers)},
                       {"body", req.body},        {"time", wall_ms()}};
  // Recorded before any rule is looked up, so requests that end in a 404 or a dropped connection
  // are in the log as well.
  log_file_.append(record);

  const StubRequestView view = view_request(req.method, req.path, req.body);
  std::optional<StubRule> rule;
  bool disabled = false;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(record);
    // Done before matching, so an edited rules file already applies to the request that notices
    // the change.
    reload_rules_if_changed();
    disabled = rules_.disabled.contains(req.path);
    // Iterates by reference because the countdown must last in rules_. With "times" 2, the first
    // two matching requests use the rule and the third falls through to a later one. Requests to
    // disabled paths use up nothing.
    for (StubRule& candidate : rules_.rules) {
      if (!disabled && rule_matches(candidate, view)) {
        if (candidate.times) --*candidate.times;
        // Copied, because rules_ may be replaced by another request once the lock is gone.
        rule = candidate;
        break;
      }
    }
  }
  if (disabled) {
    res.status = 404;
    res.set_content("404 page not found", "text/plain; charset=utf-8");
    return;
  }
  // Waits without the lock, so a slow answer does not hold up other requests. The delay applies to
  // dropped connections too.
  if (rule) delay_.wait(rule->delay_ms);
  if (rule && rule->action == StubAction::Drop) {
    if (drop_connection(req)) return;
    // Nothing was dropped: say so plainly rather than pass for an answer.
    set_json(res, 500, {{"error", {{"message", "the stub found no connection to drop"}, {"type", "stub_error"}}}});
    return;
  }
  answer(rule ? &*rule : nullptr, view, res);
  // A "status" beside a chat or image action changes only the status line.
  if (rule && rule->status != 200 && rule->action != StubAction::Raw && rule->action != StubAction::Error) {
    res.status = rule->status;
  }
}

// A null rule means the default answer. The caller must not hold mutex_, since both the completion
// ids and the model lists lock it.
void StubModelServer::answer(const StubRule* rule, const StubRequestView& view, httplib::Response& res) {
  const auto completion = [&](const std::string& content) {
    long long number = 0;
    {
      std::lock_guard lock(mutex_);
      number = ++completions_;
    }
    // A rough token count from the byte length: an empty text gives 1, and "hello world" with 11
    // bytes gives 1 + 11 / 4 = 3.
    const auto words = [](const std::string& text) { return static_cast<long long>(1 + text.size() / 4); };
    const long long prompt_tokens = words(view.system_text) + words(view.last_user_text);
    const long long completion_tokens = words(content);
    set_json(
        res, 200,
        {{"id", "chatcmpl-stub-" + std::to_string(number)},
         {"object", "chat.completion"},
         {"created", unix_seconds()},
         {"model", view.model.value_or("stub")},
         {"choices",
          json::array(
              {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
         {"usage",
          {{"prompt_tokens", prompt_tokens},
           {"completion_tokens", completion_tokens},
           {"total_tokens", prompt_tokens + completion_tokens}}}});
  };

  switch (rule ? rule->action : StubAction::Default) {
    case StubAction::Default:
      // answer_default may call back into answer, but only with a Content or Echo rule, so the
      // recursion ends after one step.
      answer_default(view, res);
      return;
    case StubAction::Content:
      completion(rule->text);
      return;
    case StubAction::Echo:
      completion(view.last_user_text);
      return;
    case StubAction::PickLabel: {
      const int count = static_cast<int>(view.labels.size());
      // Negative indexes count from the end: with three labels, -1 becomes 2, the last one. An
      // index still out of range, such as 3 or -4, gives an empty content rather than an error.
      const int index = rule->label_index < 0 ? count + rule->label_index : rule->label_index;
      completion(index >= 0 && index < count ? view.labels[static_cast<std::size_t>(index)] : "");
      return;
    }
    case StubAction::Image:
      set_json(res, 200, {{"created", unix_seconds()}, {"data", rule->image_data}});
      return;
    case StubAction::Raw:
      res.status = rule->status;
      res.set_content(rule->text, rule->content_type.empty() ? "application/json" : rule->content_type);
      return;
    case StubAction::Error:
      set_json(res, rule->status, {{"error", {{"message", rule->text}, {"type", "server_error"}}}});
      return;
    case StubAction::Drop:
      return;  // handled by the caller, which holds the connection
  }
}

void StubModelServer::answer_default(const StubRequestView& view, httplib::Response& res) {
  if (view.method == "GET" && view.path == "/api/tags") {
    set_json(res, 200, {{"models", model_entries_tags()}});
  } else if (view.method == "GET" && view.path == "/v1/models") {
    set_json(res, 200, {{"object", "list"}, {"data", model_entries_openai()}});
  } else if (view.method == "POST" && view.path == "/v1/chat/completions") {
    StubRule reply;
    // Labels are tested before images, so an image sent with a list of labels gets the "?" reply
    // and not the description.
    if (!view.labels.empty()) {
      reply.action = StubAction::Content;
      reply.text = kNoLabelReply;
    } else if (view.has_image) {
      reply.action = StubAction::Content;
      reply.text = kImageDescription;
    } else {
      reply.action = StubAction::Echo;
    }
    answer(&reply, view, res);
  } else if (view.method == "POST" && is_image_path(view.path)) {
    set_json(res, 200, {{"created", unix_seconds()}, {"data", json::array({{{"b64_json", kTinyPng}}})}});
  } else {
    res.status = 404;
    res.set_content("404 page not found", "text/plain; charset=utf-8");
  }
}

json StubModelServer::model_entries_tags() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const json& entry : rules_.models) {
    if (!entry.is_string()) {
      out.push_back(entry);  // verbatim, for clients that must cope with odd entries
      continue;
    }
    const std::string name = entry.get<std::string>();
    // Cuts the name at the first colon, digit or dot: "llama3.2:latest" gives "llama" and
    // "llava:7b" gives "llava". A name with none of these is kept whole.
    const std::string family = name.substr(0, name.find_first_of(":0123456789."));
    out.push_back({{"name", name},
                   {"model", name},
                   {"modified_at", "2024-01-01T00:00:00Z"},
                   {"size", 2019393189},
                   {"digest", std::string(64, 'a')},
                   {"details",
                    {{"format", "gguf"},
                     {"family", family},
                     {"families", json::array({family})},
                     {"parameter_size", "3.2B"},
                     {"quantization_level", "Q4_K_M"}}}});
  }
  return out;
}

json StubModelServer::model_entries_openai() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const json& entry : rules_.models) {
    // Object entries are reduced to their name here, unlike in /api/tags, where they are passed on
    // unchanged.
    out.push_back({{"id", model_name(entry)}, {"object", "model"}, {"created", 1704067200}, {"owned_by", "library"}});
  }
  return out;
}

}  // namespace quiltane::tools
