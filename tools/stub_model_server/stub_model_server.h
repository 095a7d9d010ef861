#pragma once
// A stand-in for a local model server (Ollama or any OpenAI-compatible
// server) on the loopback interface. It lists models, answers chat
// completions and image generations as its rules say, and records every
// request it receives so that tests can check what a client sent. It can go
// away for a while and come back, as a model server that restarts does.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/outage.h"
#include "common/records.h"
#include "common/server_thread.h"
#include "stub_rules.h"

namespace quiltane::tools {

struct StubModelOptions {
  std::string host = "127.0.0.1";
  int port = 0;                       // 0: any free port
  std::string rules_file;             // empty: the built-in rules
  std::string log_file;               // empty: the request log stays in memory only
  std::vector<std::string> models;    // when set, replaces the rules' model list
  std::vector<std::string> disabled;  // paths answered with 404, besides the rules' own
};

class StubModelServer {
 public:
  explicit StubModelServer(StubModelOptions options);
  ~StubModelServer();
  StubModelServer(const StubModelServer&) = delete;
  StubModelServer& operator=(const StubModelServer&) = delete;

  // Reads the rules and the log file, binds and starts serving.
  std::expected<int, std::string> start();
  int port() const { return thread_.port(); }
  void stop();

  // Off the network (connections refused) and back on the same port, with its
  // rules and log kept. Not from a request handler.
  void go_away() { outage_.go_away(); }
  std::expected<int, std::string> come_back() { return outage_.come_back(); }

  // Replaces the rules until the rules file changes again (POST /_stub/rules).
  std::expected<void, std::string> set_rules(const nlohmann::json& doc);
  // Every request received so far, oldest first (GET /_stub/log).
  nlohmann::json request_log() const;

 private:
  void install_routes();
  void handle(const httplib::Request& req, httplib::Response& res);
  void answer(const StubRule* rule, const StubRequestView& view, httplib::Response& res);
  void answer_default(const StubRequestView& view, httplib::Response& res);
  void reload_rules_if_changed();
  nlohmann::json model_entries_tags() const;
  nlohmann::json model_entries_openai() const;

  StubModelOptions options_;
  httplib::Server server_;
  ServerThread thread_{server_};
  Outage outage_{thread_, options_.host};
  Delay delay_;
  JsonLinesFile log_file_;

  mutable std::mutex mutex_;  // guards everything below
  StubRules rules_;
  std::optional<std::filesystem::file_time_type> rules_stamp_;
  nlohmann::json log_ = nlohmann::json::array();
  long long completions_ = 0;
};

}  // namespace quiltane::tools
