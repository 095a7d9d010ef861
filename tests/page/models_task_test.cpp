// The task runner in the real page against a stub model server: the exact
// request each kind of task sends, how replies become answers, which
// failures come back and with what text, and that a task sends at most one
// request.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "models_fixture.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

constexpr const char* kTextModel = "llama3.2:latest";  // selected by the first detection
const std::string kImageBase = std::string(kBase) + "/v1";

// Setting fields a case writes before its task; unnamed fields keep the defaults below.
using Settings = std::map<std::string, std::string>;
const Settings kDefaults = {{"e-vision", "llava:7b"}, {"e-imgbase", kImageBase}, {"e-imgmodel", ""}, {"e-imgkey", ""}};

class TaskRunner : public ModelPage {
 protected:
  void SetUp() override {
    ModelPage::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(page->run("return $('e-model').value;"), kTextModel);
    apply({});
  }

  void apply(const Settings& settings) {
    for (const auto& [id, value] : kDefaults) set_field(id, settings.contains(id) ? settings.at(id) : value);
  }

  // Runs one task; gives its outcome and the requests it sent.
  std::pair<json, json> task(const std::string& literal) {
    const std::size_t before = request_count();
    json outcome = run_task(literal);
    return {outcome, requests_since(before)};
  }
};

// The request of every kind of task (prompts, labels, blanks, defaults) is in
// tests/page_logic/tasks.test.mjs; here, that the page sends it as built.
TEST_F(TaskRunner, EachKindOfTaskSendsExactlyThisRequest) {
  struct Case {
    const char* name;
    Settings settings;
    const char* task;
    const char* path;
    const char* body;
    const char* auth = nullptr;  // the Authorization header; null: none
  };
  const Case cases[] = {
      {"classification",
       {},
       "{taskId: 4, modality: 'text', ask: 'Is it spam?', input: 'Win money', labels: ['spam', 'ham']}",
       "/v1/chat/completions",
       R"({"model":"llama3.2:latest","max_tokens":1024,"messages":[{"role":"system","content":"You are a careful classifier on the ORVIK Quiltane network. Reply with EXACTLY one label from the allowed set, lowercase, no punctuation, no explanation."},{"role":"user","content":"Is it spam?\nAllowed labels: spam, ham.\n\nInput:\nWin money"}]})"},
      {"image creation, model and key with blanks",
       {{"e-imgbase", " " + kImageBase + "/ "}, {"e-imgmodel", " sd-turbo "}, {"e-imgkey", "  sk-test-123 "}},
       "{taskId: 11, modality: 'image-gen', ask: 'a cat'}",
       "/v1/images/generations",
       R"({"model":"sd-turbo","prompt":"a cat","n":1,"size":"1024x1024","response_format":"b64_json"})",
       "Bearer sk-test-123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apply(c.settings);
    const auto [outcome, sent] = task(c.task);
    EXPECT_TRUE(outcome.contains("ok")) << outcome;
    ASSERT_EQ(sent.size(), 1u) << sent.dump(1);
    const json& r = sent[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], c.path);
    EXPECT_EQ(r["body"].get<std::string>(), c.body);
    EXPECT_EQ(r["headers"].value("content-type", ""), "application/json");
    if (c.auth) {
      EXPECT_EQ(r["headers"].value("authorization", ""), c.auth);
    } else {
      EXPECT_FALSE(r["headers"].contains("authorization")) << r["headers"];
    }
  }
}

// The other modalities that stay on the text path are in tests/page_logic/tasks.test.mjs.
TEST_F(TaskRunner, OnlyTheExactModalitiesLeaveTheTextPath) {
  const char* modalities[] = {"undefined", "'Image'"};
  for (const char* modality : modalities) {
    SCOPED_TRACE(modality);
    const auto [outcome, sent] =
        task(std::string("{taskId: 1, modality: ") + modality + ", ask: 'hi', input: 'data:image/png;base64,AAAA'}");
    EXPECT_TRUE(outcome.contains("ok")) << outcome;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], "/v1/chat/completions");
    const json body = json::parse(sent[0]["body"].get<std::string>());
    EXPECT_EQ(body["model"], kTextModel);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][1]["content"], "hi\n\nInput:\ndata:image/png;base64,AAAA");
  }
  // A task record without the field at all.
  const auto [outcome, sent] = task("{taskId: 1, ask: 'hi'}");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["model"], kTextModel);
}

// The three passes, case by case, are in tests/page_logic/tasks.test.mjs
// (chooseLabel); here, that the model's reply goes through them.
TEST_F(TaskRunner, ClassificationPicksALabelInThreePasses) {
  struct Case {
    std::vector<std::string> labels;
    const char* reply;
    const char* expected;
  } cases[] = {
      {{"positive", "negative"}, "Label: NEGATIVE", "negative"},
      {{"Spam", "Ham"}, "HAM!", "Ham"},
  };
  for (const auto& c : cases) {
    const json labels = c.labels;
    SCOPED_TRACE(labels.dump() + " reply " + json(c.reply).dump());
    rules({{"rules", {{{"match", {{"has_labels", true}}}, {"content", c.reply}}}}});
    const auto [outcome, sent] =
        task("{taskId: 3, modality: 'text', ask: 'Which?', input: 'x', labels: " + labels.dump() + "}");
    EXPECT_EQ(outcome, (json{{"ok", c.expected}}));
    EXPECT_EQ(sent.size(), 1u);
  }
}

// How each shape of chat and image answer reads is in tests/page_logic/tasks.test.mjs
// (readChat, readImage); here, that the model server's reply reaches them.
TEST_F(TaskRunner, RepliesBecomeAnswers) {
  constexpr const char* kText = "{taskId: 1, modality: 'text', ask: 'q'}";
  constexpr const char* kImage = "{taskId: 2, modality: 'image-gen', ask: 'p'}";
  const auto image = [](const json& data) { return json{{"rules", {{{"match", json::object()}, {"image", data}}}}}; };
  struct Case {
    const char* name;
    json rules;
    const char* task;
    json outcome;
  } cases[] = {
      {"content with blanks and line breaks",
       {{"rules", {{{"match", json::object()}, {"content", " \n\t Paris\nFrance \r\n "}}}}},
       kText,
       {{"ok", "Paris\nFrance"}}},
      {"b64_json",
       image({{"b64_json", "iVBORw0KGgoAAAANSUhEUg=="}}),
       kImage,
       {{"ok", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg=="}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    const auto [outcome, sent] = task(c.task);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(sent.size(), 1u);
  }
}

TEST_F(TaskRunner, FailuresCarryTheirTextAndNothingIsRetried) {
  const auto chat_rule = [](json action) {
    action["match"] = {{"path", "/v1/chat/completions"}};
    return json{{"rules", {action}}};
  };
  const std::string model_error = R"(HTTP 500 {"error":{"message":"model crashed","type":"server_error"}})";
  struct Case {
    const char* name;
    Settings settings;
    json rules;
    const char* task;
    std::string error;  // String(failure), or its beginning when `prefix`
    std::size_t requests;
    bool prefix = false;
  } cases[] = {
      {"image task without a vision model",
       {{"e-vision", " "}},
       json::object(),
       "{taskId: 1, modality: 'image', input: 'data:image/png;base64,AAAA'}",
       "Error: no vision model",
       0},
      {"image task whose image is an address",
       {},
       json::object(),
       "{taskId: 2, modality: 'image', input: 'http://127.0.0.1:11434/v1/models'}",
       "the task's image is not an inline image",
       0},
      {"https image endpoint",
       {{"e-imgbase", "https://127.0.0.1:11434/v1"}},
       json::object(),
       "{taskId: 3, modality: 'image-gen', ask: 'p'}",
       "local_http only allows localhost endpoints",
       0},
      {"image endpoint on another host",
       {{"e-imgbase", "http://192.0.2.10:11434/v1"}},
       json::object(),
       "{taskId: 4, modality: 'image-gen', ask: 'p'}",
       "local_http only allows localhost endpoints",
       0},
      {"plain-text error status",
       {},
       chat_rule({{"status", 500}, {"raw", "model crashed\n"}, {"content_type", "text/plain"}}),
       "{taskId: 5, ask: 'q'}",
       "HTTP 500 model crashed\n",
       1},
      {"error object from a classification",
       {},
       chat_rule({{"error", "model crashed"}}),
       "{taskId: 6, ask: 'q', labels: ['a', 'b']}",
       model_error,
       1},
      {"error status from an image task",
       {},
       chat_rule({{"error", "model crashed"}}),
       "{taskId: 7, modality: 'image', input: 'data:image/png;base64,AAAA'}",
       model_error,
       1},
      {"error status from image creation",
       {},
       {{"rules", {{{"match", {{"path", "/v1/images/generations"}}}, {"status", 503}, {"raw", "busy"}}}}},
       "{taskId: 8, modality: 'image-gen', ask: 'p'}",
       "HTTP 503 busy",
       1},
      {"chat answer not JSON", {}, chat_rule({{"raw", "<html>"}}), "{taskId: 9, ask: 'q'}", "SyntaxError", 1, true},
      {"chat answer null", {}, chat_rule({{"raw", "null"}}), "{taskId: 10, ask: 'q'}", "TypeError", 1, true},
      {"connection dropped",
       {},
       chat_rule({{"drop", true}}),
       "{taskId: 12, ask: 'q'}",
       "http://127.0.0.1:11434/",
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apply(c.settings);
    rules(c.rules);
    const auto [outcome, sent] = task(c.task);
    ASSERT_TRUE(outcome.contains("err")) << outcome;
    const std::string error = outcome["err"];
    if (c.prefix) {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(sent.size(), c.requests) << sent.dump(1);
  }
  // Nothing arrives later either: no retry behind the caller's back.
  const std::size_t settled = request_count();
  page->pump(std::chrono::milliseconds(500));
  EXPECT_EQ(request_count(), settled);
}

TEST_F(TaskRunner, TextTasksNeedASelectedTextModel) {
  rules({{"models", json::array()}});
  page->run("await testSurface.detect();");
  ASSERT_EQ(page->run("return $('e-model').value;"), "");
  apply({{"e-vision", "llava:7b"}});
  for (const char* t : {"{taskId: 1, modality: 'text', ask: 'q'}", "{taskId: 2, ask: 'q', labels: ['a', 'b']}"}) {
    SCOPED_TRACE(t);
    const auto [outcome, sent] = task(t);
    EXPECT_EQ(outcome, (json{{"err", "Error: no text model"}}));
    EXPECT_EQ(sent.size(), 0u);
  }
  // The vision model still serves image tasks.
  const auto [outcome, sent] = task("{taskId: 3, modality: 'image', input: 'data:image/png;base64,AAAA'}");
  EXPECT_EQ(outcome, (json{{"ok", "A small test image."}}));
  EXPECT_EQ(sent.size(), 1u);
}

// The fields change in the same turn as the call, before the task has sent
// anything: the task goes on with the values it started with, and the next
// task reads the fields as they are then.
TEST_F(TaskRunner, SettingsAreReadWhenTheTaskStarts) {
  rules({{"rules", {{{"match", {{"path", "/v1/chat/completions"}}}, {"content", "done"}}}}});
  const std::size_t before = request_count();
  const json got = page->run(R"JS(
    const task = testSurface.runTask({taskId: 1, modality: 'image', input: 'data:image/gif;base64,R0lG'});
    for (const [id, value] of [['e-vision', ''], ['e-base', 'http://127.0.0.1:1']]) {
      $(id).value = value;
      $(id).dispatchEvent(new Event('input'));
    }
    try { return {ok: await task}; } catch (e) { return {err: String(e)}; })JS");
  EXPECT_EQ(got, (json{{"ok", "done"}}));
  const json sent = requests_since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["model"], "llava:7b");
  EXPECT_EQ(run_task("{taskId: 2, modality: 'image', input: 'data:,'}"), (json{{"err", "Error: no vision model"}}));
}

}  // namespace
}  // namespace quiltane::test
