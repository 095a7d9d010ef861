// Model detection in the real page against a stub model server: what the
// Detect button asks for, how each kind of answer fills the text-model list,
// what is saved and what the Activity log says.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "models_fixture.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

// The text-model list as the user sees it, and what is stored for it.
constexpr const char* kListState = R"JS(
  const list = $('e-model');
  return {options: Array.from(list.options, (o) => [o.text, o.value]),
          selected: list.value,
          stored: localStorage.getItem('qn_e-model')};)JS";

json options_of(const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& n : names) out.push_back({n, n});
  return out;
}

const std::string kUnreachable = std::string("could not reach a local model at ") + kBase + " (";

class Detection : public ModelPage {
 protected:
  // Runs detect() to its end; gives the stub's requests it caused.
  json detect() {
    const std::size_t before = request_count();
    const json lines_before = page->run("return document.querySelectorAll('#log .l').length;");
    page->run("await testSurface.detect();");
    const json lines_after = page->run("return document.querySelectorAll('#log .l').length;");
    EXPECT_EQ(lines_after.get<int>(), lines_before.get<int>() + 1) << "one log line per detection";
    return requests_since(before);
  }
};

// How a model list answer is read (null, {}, a null entry, a list that is
// not one…) is in tests/page_logic/endpoints.test.mjs; here, what each kind
// of answer does to the list, the stored choice and the log.
TEST_F(Detection, EachAnswerFillsTheListOrLeavesItAlone) {
  struct Case {
    const char* name;
    json rules;
    std::vector<std::string> paths;  // requests sent, in order
    bool fills;                      // false: the list, choice and stored value stay as they were
    json options;                    // when it fills
    std::string selected;
    std::string line;  // the log line, or its beginning when `prefix`
    bool prefix = false;
  };
  const json empty_tags = {{"rules", {{{"match", {{"path", "/api/tags"}}}, {"raw", "{\"models\":[]}"}}}}};
  const auto tags_raw = [](const std::string& body) {
    return json{{"rules", {{{"match", {{"path", "/api/tags"}}}, {"raw", body}}}}};
  };
  const Case cases[] = {
      {"Ollama list",
       {{"models", {"qwen2.5:7b", "llava:7b", "llama3.2:latest"}}},
       {"/api/tags"},
       true,
       options_of({"qwen2.5:7b", "llava:7b", "llama3.2:latest"}),
       "llava:7b",
       "found 3 model(s)"},
      {"not JSON", tags_raw("<html>oops</html>"), {"/api/tags"}, false, {}, "", kUnreachable + "SyntaxError", true},
      {"connection dropped: no second request",
       {{"rules", {{{"match", {{"path", "/api/tags"}}}, {"drop", true}}}}},
       {"/api/tags"},
       false,
       {},
       "",
       kUnreachable,
       true},
      {"both lists fail: the first error is shown",
       {{"rules",
         {{{"match", {{"path", "/api/tags"}}}, {"status", 503}, {"raw", "tags down"}, {"content_type", "text/plain"}},
          {{"match", {{"path", "/v1/models"}}},
           {"status", 500},
           {"raw", "models down"},
           {"content_type", "text/plain"}}}}},
       {"/api/tags", "/v1/models"},
       false,
       {},
       "",
       kUnreachable + "HTTP 503 tags down)"},
      {"tags 404, /v1/models not JSON",
       {{"disabled", {"/api/tags"}}, {"rules", {{{"match", {{"path", "/v1/models"}}}, {"raw", "oops"}}}}},
       {"/api/tags", "/v1/models"},
       false,
       {},
       "",
       kUnreachable + "HTTP 404 404 page not found)"},
      {"tags 404: the OpenAI list",
       {{"models", {"m-two", "m-one"}}, {"disabled", {"/api/tags"}}},
       {"/api/tags", "/v1/models"},
       true,
       options_of({"m-two", "m-one"}),
       "m-two",
       "found 2 model(s)"},
      {"empty list",
       empty_tags,
       {"/api/tags"},
       true,
       json::array({{"no models found", ""}}),
       "",
       std::string("no models at ") + kBase},
      {"not JSON after an empty list", tags_raw("{"), {"/api/tags"}, false, {}, "", kUnreachable + "SyntaxError", true},
      {"one model again",
       {{"models", {"llava:7b"}}},
       {"/api/tags"},
       true,
       options_of({"llava:7b"}),
       "llava:7b",
       "found 1 model(s)"},
  };

  // A choice that is not the first option, so that "unchanged" means something.
  set_field("e-model", "llava:7b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    const json before = page->run(kListState);
    const json sent = detect();

    ASSERT_EQ(sent.size(), c.paths.size()) << sent.dump(1);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["method"], "GET");
      EXPECT_EQ(sent[i]["path"], c.paths[i]);
      EXPECT_EQ(sent[i]["body"], "");
      EXPECT_FALSE(sent[i]["headers"].contains("authorization")) << sent[i].dump();
    }

    const json after = page->run(kListState);
    if (c.fills) {
      EXPECT_EQ(after["options"], c.options);
      EXPECT_EQ(after["selected"], c.selected);
      EXPECT_EQ(after["stored"], c.selected);
    } else {
      EXPECT_EQ(after, before);
    }

    const json line = last_log_line();
    const std::string text = line["text"];
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.line)) << text;
      EXPECT_TRUE(text.ends_with(")")) << text;
    } else {
      EXPECT_EQ(text, c.line);
    }
    EXPECT_EQ(line["kind"], c.fills ? "ok" : "er");
  }
}

TEST_F(Detection, TheChoiceAtTheAnswerStaysWhenListedElseTheFirstIsTakenAndSaved) {
  rules({{"models", {"a", "b"}}});
  detect();
  EXPECT_EQ(page->run(kListState), (json{{"options", options_of({"a", "b"})}, {"selected", "a"}, {"stored", "a"}}));

  set_field("e-model", "b");
  detect();
  EXPECT_EQ(page->run(kListState), (json{{"options", options_of({"a", "b"})}, {"selected", "b"}, {"stored", "b"}}));

  // c is chosen but no longer listed.
  page->run("const l = $('e-model'); l.add(new Option('c', 'c')); l.value = 'c'; l.dispatchEvent(new Event('input'));");
  ASSERT_EQ(page->run("return localStorage.getItem('qn_e-model');"), "c");
  detect();
  EXPECT_EQ(page->run(kListState), (json{{"options", options_of({"a", "b"})}, {"selected", "a"}, {"stored", "a"}}));

  // The choice is noted when the answer arrives, not when the request leaves.
  rules({{"models", {"a", "b"}}, {"rules", {{{"match", {{"path", "/api/tags"}}}, {"delay_ms", 300}}}}});
  const std::size_t before = request_count();
  page->run("window.__detecting = testSurface.detect();");
  ASSERT_TRUE(wait_for_requests(before + 1));
  page->run("$('e-model').value = 'b';");
  page->run("await window.__detecting;");
  EXPECT_EQ(page->run(kListState), (json{{"options", options_of({"a", "b"})}, {"selected", "b"}, {"stored", "b"}}));
}

TEST_F(Detection, NamesWithMarkupShowAsWritten) {
  const std::string odd = R"(<b>bold</b> & "quoted" 'x' <img src=x onerror="window.__hit=1">)";
  rules({{"models", {odd, "plain"}}});
  detect();
  const json r = page->run(R"JS(
    const list = $('e-model');
    return {text: list.options[0].text, value: list.options[0].value,
            elements: list.querySelectorAll('*').length, hit: window.__hit || 0};)JS");
  EXPECT_EQ(r["text"], odd);
  EXPECT_EQ(r["value"], odd);
  EXPECT_EQ(r["elements"], 2) << "only the two options";
  EXPECT_EQ(r["hit"], 0);
}

// The field's text as a base (blanks of every kind, one slash) is in
// tests/page_logic/endpoints.test.mjs; here, that detection and tasks use it.
TEST_F(Detection, EndpointBlanksAndOneTrailingSlashAreIgnored) {
  struct Case {
    const char* field;
    const char* shown;  // the base in the log line
    const char* tags;   // request paths
    const char* chat;
  } cases[] = {
      {" \t http://127.0.0.1:11434/  ", "http://127.0.0.1:11434", "/api/tags", "/v1/chat/completions"},
      {"http://127.0.0.1:11434//", "http://127.0.0.1:11434/", "//api/tags", "//v1/chat/completions"},
  };
  const auto tags_answer = [](const std::string& body) {
    return json{{"rules",
                 {{{"match", {{"path", "/api/tags"}}}, {"raw", body}},
                  {{"match", {{"path", "//api/tags"}}}, {"raw", body}},
                  {{"match", {{"path", "/v1/chat/completions"}}}, {"content", "ok"}},
                  {{"match", {{"path", "//v1/chat/completions"}}}, {"content", "ok"}}}}};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    set_field("e-base", c.field);

    rules(tags_answer(R"({"models":[]})"));
    json sent = detect();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], c.tags);
    EXPECT_EQ(last_log_line()["text"], std::string("no models at ") + c.shown);

    rules(tags_answer(R"({"models":[{"name":"m"}]})"));
    sent = detect();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], c.tags);
    EXPECT_EQ(last_log_line()["text"], "found 1 model(s)");

    const std::size_t before = request_count();
    EXPECT_EQ(run_task("{taskId: 1, ask: 'hi'}"), (json{{"ok", "ok"}}));
    sent = requests_since(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], c.chat);
  }
}

// No server at load: the first detection reports the command's own error and
// leaves the list as restored from the saved settings.
class DetectionWithoutServer : public Detection {
 protected:
  bool serve_at_load() const override { return false; }
};

TEST_F(DetectionWithoutServer, ReportsTheCommandErrorAndKeepsTheList) {
  const json direct = page->run(
      "try { await testSurface.invoke('local_http', {method: 'GET', url: 'http://127.0.0.1:11434/api/tags'}); return "
      "null; }"
      " catch (e) { return String(e); }");
  ASSERT_TRUE(direct.is_string() && !direct.get<std::string>().empty()) << direct;
  // libcurl's text names how long the connect took, which differs between two
  // tries (0 ms or 2 ms on a loaded machine): every error text is compared
  // with that figure left out.
  const auto any_ms = [](json value, const char* key) {
    if (value.is_object() && value[key].is_string()) {
      value[key] = std::regex_replace(value[key].get<std::string>(), std::regex("after [0-9]+ ms"), "after N ms");
    }
    return value;
  };
  const json expected_line = {{"text", kUnreachable + direct.get<std::string>() + ")"}, {"kind", "er"}};

  EXPECT_EQ(any_ms(last_log_line(), "text"), any_ms(expected_line, "text"));
  EXPECT_EQ(page->run(kListState),
            (json{{"options", json::array({{"detecting…", ""}})}, {"selected", ""}, {"stored", nullptr}}));

  // After a restart with a saved choice, the failed first detection keeps it.
  page->run("localStorage.setItem('qn_e-model', 'llava:7b');");
  page->reload();
  ASSERT_TRUE(page->wait_until("document.querySelectorAll('#log .l').length >= 1"));
  EXPECT_EQ(any_ms(last_log_line(), "text"), any_ms(expected_line, "text"));
  const json restored = {{"options", json::array({{"detecting…", ""}, {"llava:7b", "llava:7b"}})},
                         {"selected", "llava:7b"},
                         {"stored", "llava:7b"}};
  EXPECT_EQ(page->run(kListState), restored);

  // A task fails with the command's error for the chat request.
  const json chat_error = page->run(
      "try { await testSurface.invoke('local_http', {method: 'POST', url: 'http://127.0.0.1:11434/v1/chat/completions',"
      " body: '{}'}); return null; } catch (e) { return String(e); }");
  ASSERT_TRUE(chat_error.is_string()) << chat_error;
  EXPECT_EQ(any_ms(run_task("{taskId: 1, modality: 'text', ask: 'hi'}"), "err"),
            any_ms(json{{"err", chat_error}}, "err"));

  // The server comes up; pressing Detect finds it and the saved choice stays.
  start_stub();
  ASSERT_FALSE(HasFatalFailure());
  page->run("$('e-detect').click();");
  ASSERT_TRUE(page->wait_until("$('e-model').options.length === 2 && $('e-model').options[0].value !== ''"));
  EXPECT_EQ(page->run(kListState), (json{{"options", options_of({"llama3.2:latest", "llava:7b"})},
                                         {"selected", "llava:7b"},
                                         {"stored", "llava:7b"}}));
  EXPECT_EQ(last_log_line(), (json{{"text", "found 2 model(s)"}, {"kind", "ok"}}));
}

}  // namespace
}  // namespace quiltane::test
