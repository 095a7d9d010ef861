// Finding a local model server on the usual loopback ports when nothing
// answers at the endpoint field's default: which server becomes the
// endpoint, what the log says, and that an endpoint the user typed is never
// replaced. Stub model servers listen on the fixed ports of real servers;
// each test program has a network namespace of its own, so they are private.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_harness.h"
#include "stub_model_server.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

constexpr const char* kDefault = "http://127.0.0.1:11434";

// A stub on one port: its models, and whether it answers Ollama's /api/tags
// (LM Studio, llama.cpp's server and vLLM do not).
struct Server {
  int port;
  std::vector<std::string> models;
  bool tags = false;
  json rules = nullptr;  // extra rules (a delay, a broken answer…)
};

const std::vector<std::string> kUsualPorts = {"11434", "1234", "8080", "8000", "1337", "5001", "5000", "4891"};

class Scan : public ::testing::Test {
 protected:
  void TearDown() override { close(); }

  void serve(const std::vector<Server>& servers) {
    for (const Server& s : servers) {
      tools::StubModelOptions options;
      options.port = s.port;
      auto stub = std::make_unique<tools::StubModelServer>(options);
      auto started = stub->start();
      ASSERT_TRUE(started.has_value()) << "port " << s.port << ": " << started.error();
      json doc = s.rules.is_null() ? json::object() : s.rules;
      doc["models"] = s.models;
      if (!s.tags) doc["disabled"] = {"/api/tags"};
      auto applied = stub->set_rules(doc);
      ASSERT_TRUE(applied.has_value()) << applied.error();
      stubs[s.port] = std::move(stub);
    }
  }

  // Opens the page (a first start unless `data_dir` holds an earlier run) and
  // waits for the first detection's line.
  void open(const std::filesystem::path& data_dir = {}) {
    HarnessOptions options;
    options.data_dir = data_dir;
    options.show = false;
    page = std::make_unique<PageHarness>(options);
    ASSERT_TRUE(page->wait_until("document.querySelectorAll('#log .l').length >= 1", std::chrono::seconds(30)))
        << "the first detection wrote no log line";
  }

  void close() {
    if (page) {
      for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
    }
    page.reset();
    stubs.clear();
  }

  // The endpoint field, the list, what is stored and the log's lines.
  json state() {
    return page->run(R"JS(
      return {base: $('e-base').value,
              storedBase: localStorage.getItem('qn_e-base'),
              options: Array.from($('e-model').options, (o) => o.value || o.text),
              model: $('e-model').value,
              lines: Array.from(document.querySelectorAll('#log .l'),
                                (l) => [l.lastElementChild.className, l.lastElementChild.textContent])};)JS");
  }

  std::vector<std::string> paths_asked(int port) const {
    std::vector<std::string> out;
    for (const json& r : stubs.at(port)->request_log()) out.push_back(r["path"]);
    return out;
  }

  void set_field(const std::string& id, const std::string& value) {
    page->run("const f = $(" + json(id).dump() + "); f.value = " + json(value).dump() +
              "; f.dispatchEvent(new Event('input'));");
  }

  std::map<int, std::unique_ptr<tools::StubModelServer>> stubs;
  std::unique_ptr<PageHarness> page;
};

// The first detection at start, with servers on various usual ports and none,
// or one, on the default. Which of the servers that answered becomes the
// endpoint, and the log line's wording, are in
// tests/page_logic/endpoints.test.mjs (chooseFound).
TEST_F(Scan, FirstStartFindsTheServerOnAUsualPort) {
  struct Case {
    const char* name;
    std::vector<Server> servers;
    std::string base;                  // the endpoint afterwards
    std::vector<std::string> options;  // the text-model list afterwards
    std::string line;                  // the one log line, class ok unless it begins "could not reach"
  } cases[] = {
      {"LM Studio and llama.cpp's server, nothing on 11434",
       {{1234, {"qwen2.5-7b-instruct", "llama-3.2-3b"}}, {8080, {"gemma-2-9b"}}},
       "http://127.0.0.1:1234",
       {"qwen2.5-7b-instruct", "llama-3.2-3b"},
       "found 2 model(s) at http://127.0.0.1:1234 (the port of LM Studio), nothing at http://127.0.0.1:11434; "
       "also answering: http://127.0.0.1:8080 (llama.cpp's server)"},
      {"Ollama on the default: no search",
       {{11434, {"llama3.2:latest"}, true}, {1234, {"qwen2.5-7b-instruct"}}},
       kDefault,
       {"llama3.2:latest"},
       "found 1 model(s)"},
      {"a port that answers, but no model listing, does not count",
       {{8000, {"vllm-model"}, false, json{{"rules", {{{"match", {{"path", "/v1/models"}}}, {"raw", "<html>"}}}}}},
        {5001, {"koboldcpp/model"}}},
       "http://127.0.0.1:5001",
       {"koboldcpp/model"},
       "found 1 model(s) at http://127.0.0.1:5001 (the port of KoboldCpp), nothing at http://127.0.0.1:11434"},
      {"no server at all",
       {},
       kDefault,
       {"detecting\u2026"},
       "could not reach a local model at http://127.0.0.1:11434 (http://127.0.0.1:11434/api/tags: failed to connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.servers);
    if (HasFatalFailure()) return;
    open();
    const json s = state();
    EXPECT_EQ(s["base"], c.base);
    EXPECT_EQ(s["options"], json(c.options));
    EXPECT_EQ(s["model"], c.options[0] == "no models found" || c.options[0] == "detecting\u2026" ? "" : c.options[0]);
    ASSERT_EQ(s["lines"].size(), 1u) << s["lines"].dump(1);
    const std::string text = s["lines"][0][1];
    if (c.line.starts_with("could not reach")) {
      EXPECT_TRUE(text.starts_with(c.line)) << text;
      EXPECT_EQ(s["lines"][0][0], "er");
      EXPECT_EQ(s["storedBase"], nullptr) << "a failed detection saves nothing";
    } else {
      EXPECT_EQ(text, c.line);
      EXPECT_EQ(s["lines"][0][0], "ok");
      EXPECT_EQ(s["storedBase"], c.base) << "the endpoint found is saved";
    }
    // Every listing went to loopback; the ones on the default only to the default.
    for (const auto& [port, stub] : stubs) {
      const auto asked = paths_asked(port);
      if (c.base == kDefault && port != 11434) {
        EXPECT_TRUE(asked.empty()) << "port " << port << " was asked although the default answered";
      }
      for (const auto& path : asked) EXPECT_TRUE(path == "/api/tags" || path == "/v1/models") << path;
    }
    close();
  }
}

// An endpoint the user typed is never replaced: at Detect, at the next start,
// or when it is typed while a search is still running.
TEST_F(Scan, ATypedEndpointIsNeverReplaced) {
  serve({{1234,
          {"qwen2.5-7b-instruct"},
          false,
          json{{"rules", {{{"match", {{"path", "/v1/models"}}}, {"delay_ms", 700}}}}}}});
  if (HasFatalFailure()) return;
  const auto data_dir = make_temp_dir("quiltane-scan");
  open(data_dir);
  ASSERT_EQ(state()["base"], "http://127.0.0.1:1234") << "the first start finds the server";

  struct Case {
    const char* typed;
    std::string line;  // beginning of the error line
  } cases[] = {
      {"http://127.0.0.1:9", "could not reach a local model at http://127.0.0.1:9 (http://127.0.0.1:9/api/tags: "},
      {" http://127.0.0.1:11434/", "could not reach a local model at http://127.0.0.1:11434 (http://127.0.0.1:11434/"},
      {"http://localhost:11434", "could not reach a local model at http://localhost:11434 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    set_field("e-base", c.typed);
    const std::size_t asked = paths_asked(1234).size();
    page->run("await testSurface.detect();");
    const json s = state();
    EXPECT_EQ(s["base"], c.typed);
    EXPECT_EQ(s["storedBase"], c.typed);
    const std::string last = s["lines"].back()[1];
    EXPECT_TRUE(last.starts_with(c.line)) << last;
    EXPECT_EQ(paths_asked(1234).size(), asked) << "the usual ports were searched";
  }

  // The typed endpoint is still there at the next start, and is not searched past.
  page.reset();
  const std::size_t asked = paths_asked(1234).size();
  open(data_dir);
  json s = state();
  EXPECT_EQ(s["base"], "http://localhost:11434");
  EXPECT_TRUE(s["lines"][0][1].get<std::string>().starts_with("could not reach a local model at http://localhost"));
  EXPECT_EQ(paths_asked(1234).size(), asked);

  // Typed while the search waits for the (slow) server on 1234: the search's find is dropped.
  set_field("e-base", kDefault);
  page->run("window.__detecting = testSurface.detect();");
  pump_until([&] { return paths_asked(1234).size() >= asked + 2; }, std::chrono::seconds(5));
  ASSERT_EQ(paths_asked(1234).size(), asked + 2) << "the search did not reach /v1/models on 1234";
  set_field("e-base", "http://127.0.0.1:9");
  page->run("await window.__detecting;");
  s = state();
  EXPECT_EQ(s["base"], "http://127.0.0.1:9");
  EXPECT_EQ(s["storedBase"], "http://127.0.0.1:9");
  EXPECT_TRUE(s["lines"].back()[1].get<std::string>().starts_with(
      "could not reach a local model at http://127.0.0.1:11434 (http://127.0.0.1:11434/api/tags: failed to connect"))
      << s["lines"].back()[1];

  close();
  std::error_code ignored;
  std::filesystem::remove_all(data_dir, ignored);
}

// A server that holds its answer does not hold the search past its deadline:
// what answered within it decides.
TEST_F(Scan, TheSearchEndsWithinItsDeadline) {
  serve({{1234, {"slow-model"}, false, json{{"rules", {{{"match", {{"path", "/v1/models"}}}, {"delay_ms", 9000}}}}}},
         {8080, {"quick-model"}}});
  if (HasFatalFailure()) return;
  open();
  page->run("$('e-model').replaceChildren(new Option('detecting…', '')); $('e-base').value = " + json(kDefault).dump() +
            ";");
  const json took =
      page->run("const t0 = performance.now(); await testSurface.detect(); return performance.now() - t0;",
                std::chrono::seconds(20));
  EXPECT_GE(took.get<double>(), 2900) << "the search gave up before its deadline";
  EXPECT_LT(took.get<double>(), 6000) << "the search waited for the slow server";
  const json s = state();
  EXPECT_EQ(s["base"], "http://127.0.0.1:8080");
  EXPECT_EQ(s["lines"].back()[1],
            "found 1 model(s) at http://127.0.0.1:8080 (the port of llama.cpp's server), nothing at "
            "http://127.0.0.1:11434");
}

}  // namespace
}  // namespace quiltane::test
