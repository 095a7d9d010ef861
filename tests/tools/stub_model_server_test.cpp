// The stub model server over real loopback sockets: the shapes of its
// answers, its rules, its request log, its rules file and its outages.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "stub_model_server.h"
#include "tool_test_support.h"

namespace quiltane::tools {
namespace {

using nlohmann::json;
using testing::TempDir;

// The body the worker sends for a classification.
const std::string kClassifyBody =
    json{{"model", "llama3.2:latest"},
         {"max_tokens", 1024},
         {"messages",
          {{{"role", "system"}, {"content", "You are a careful classifier on the ORVIK Quiltane network."}},
           {{"role", "user"},
            {"content", "Is this spam?\nAllowed labels: spam, ham, not sure.\n\nInput:\nWin a prize"}}}}}
        .dump();

// A free task: its system message lacks the word classifier and its user message has no list of
// labels, so rules aimed at classifiers pass it by and the default answer is an echo of the
// question.
const std::string kFreeBody = json{{"model", "llama3.2:latest"},
                                   {"max_tokens", 1024},
                                   {"messages",
                                    {{{"role", "system"}, {"content", "You are an expert worker."}},
                                     {{"role", "user"}, {"content", "What is the capital of France?"}}}}}
                                  .dump();

// The user content is a list of parts here, not a string. The image_url part is what the has_image
// match looks for, and there is no system message.
const std::string kImageBody =
    json{{"model", "llava:7b"},
         {"max_tokens", 1024},
         {"messages",
          {{{"role", "user"},
            {"content",
             {{{"type", "text"}, {"text", "Describe this image."}},
              {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}}}}}}}
        .dump();

// Written as raw text, so the log test can compare the recorded body with exactly these bytes.
const std::string kImageGenBody =
    R"({"model":"gpt-image-1","prompt":"a red square","n":1,"size":"1024x1024","response_format":"b64_json"})";

StubModelOptions with_log(const std::string& path) {
  StubModelOptions options;
  options.log_file = path;
  return options;
}

StubModelOptions with_rules(const std::string& path) {
  StubModelOptions options;
  options.rules_file = path;
  return options;
}

// Each test calls start() itself, because the options differ between tests and some files they
// name must exist before the server starts. Until then both pointers are null, so send and
// set_rules may only follow it.
class StubModelServerTest : public ::testing::Test {
 protected:
  // Must return void, since the ASSERT macros leave a function with a plain return.
  void start(StubModelOptions options = {}) {
    server_ = std::make_unique<StubModelServer>(std::move(options));
    auto port = server_->start();
    ASSERT_TRUE(port.has_value()) << port.error();
    // The client goes to the port that start() reported, so no test depends on a fixed number.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    client_->set_read_timeout(std::chrono::seconds(10));
  }

  // Any method other than GET is sent as a POST with a JSON content type; for GET the body is
  // ignored. The result is false when no response arrived, so callers check it before they read a
  // status or body.
  httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "") {
    if (method == "GET") return client_->Get(path);
    return client_->Post(path, body, "application/json");
  }

  // Replaces the whole rule set: a later call leaves nothing of the earlier one behind, which lets
  // a table of cases share one server. A refused set stops here with the server's own message.
  void set_rules(const json& rules) {
    auto res = client_->Post("/_stub/rules", rules.dump(), "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // Members are destroyed in reverse order, so the client and its connection go before the server
  // does.
  std::unique_ptr<StubModelServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// One request and the values its answer must hold. Fields outside `expected` are not compared, so
// an answer may carry more than the row lists.
struct ShapeCase {
  const char* name;
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, json>> expected;  // JSON pointer -> value
};

TEST_F(StubModelServerTest, AnswersHaveTheShapesOfTheRealServers) {
  // No rules are installed, so these are the default answers. They depend on the request: the free
  // task is echoed, the classification gets a question mark, which is none of its labels, and the
  // image request gets a fixed description.
  start();
  const std::vector<ShapeCase> cases = {
      {"ollama model list",
       "GET",
       "/api/tags",
       "",
       {{"/models/0/name", "llama3.2:latest"},
        {"/models/0/model", "llama3.2:latest"},
        {"/models/0/details/format", "gguf"},
        {"/models/1/name", "llava:7b"}}},
      {"openai model list",
       "GET",
       "/v1/models",
       "",
       {{"/object", "list"},
        {"/data/0/id", "llama3.2:latest"},
        {"/data/0/object", "model"},
        {"/data/1/id", "llava:7b"}}},
      {"free text echoes the last user message",
       "POST",
       "/v1/chat/completions",
       kFreeBody,
       {{"/object", "chat.completion"},
        {"/model", "llama3.2:latest"},
        {"/choices/0/index", 0},
        {"/choices/0/message/role", "assistant"},
        {"/choices/0/message/content", "What is the capital of France?"},
        {"/choices/0/finish_reason", "stop"}}},
      {"classification gets a reply no label matches",
       "POST",
       "/v1/chat/completions",
       kClassifyBody,
       {{"/choices/0/message/content", "?"}}},
      {"image reading describes",
       "POST",
       "/v1/chat/completions",
       kImageBody,
       {{"/model", "llava:7b"}, {"/choices/0/message/content", "A small test image."}}},
      {"image generation",
       "POST",
       "/images/generations",
       kImageGenBody,
       {{"/data/0/b64_json",
         "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="}}},
      {"image generation under /v1",
       "POST",
       "/v1/images/generations",
       kImageGenBody,
       {{"/data/0/b64_json",
         "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="}}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send(c.method, c.path, c.body);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const json doc = json::parse(res->body);
    for (const auto& [pointer, value] : c.expected) {
      // A pointer such as /models/0/name walks the object, then the array index, then the field.
      // Its presence is asserted first because at() throws on a missing path, which would hide the
      // body from the failure message.
      const json::json_pointer ptr(pointer);
      ASSERT_TRUE(doc.contains(ptr)) << pointer << " missing in " << res->body;
      EXPECT_EQ(doc.at(ptr), value) << pointer << " in " << res->body;
    }
  }
}

// The defaulted members let a row stop as soon as its expectation is given. Each row fills one of
// the three expectations, and a row for image data has to pass empty strings for the two before
// it.
struct RuleCase {
  const char* name;
  json rules;
  std::string path;
  std::string body;
  int status;
  std::string expected_body = "";     // compared whole when not empty
  std::string expected_content = "";  // else the chat content when not empty
  json expected_data = nullptr;       // else the image "data" list when not null
};

TEST_F(StubModelServerTest, RulesChooseTheAnswer) {
  start();
  // Matching goes by the path as well as the body, and the rows below also reach the image routes
  // and a path that only a rule makes the server answer.
  const std::string chat = "/v1/chat/completions";
  // Rules are tried in order and the first that matches answers: for the question about France,
  // the Germany rule is passed over and the second gives Paris. When none matches, the default
  // answer returns, here the echoed question. pick_label counts from 0 in the request's own list
  // (spam, ham, not sure), so 1 is ham, and -1 counts from the end and is not sure. A label rule
  // sends its text as written, so "Ham." keeps its capital and full stop.
  const std::vector<RuleCase> cases = {
      {"fixed content", {{"rules", {{{"content", "Paris"}}}}}, chat, kFreeBody, 200, "", "Paris"},
      {"content when the user message matches",
       {{"rules",
         {{{"match", {{"user_contains", "Germany"}}}, {"content", "Berlin"}},
          {{"match", {{"user_contains", "France"}}}, {"content", "Paris"}}}}},
       chat,
       kFreeBody,
       200,
       "",
       "Paris"},
      {"label by index from the request", {{"rules", {{{"pick_label", 1}}}}}, chat, kClassifyBody, 200, "", "ham"},
      {"label from the end", {{"rules", {{{"pick_label", -1}}}}}, chat, kClassifyBody, 200, "", "not sure"},
      {"fixed label for classifiers",
       {{"rules", {{{"match", {{"system_contains", "classifier"}}}, {"label", "Ham."}}}}},
       chat,
       kClassifyBody,
       200,
       "",
       "Ham."},
      {"system match misses a free task",
       {{"rules", {{{"match", {{"system_contains", "classifier"}}}, {"label", "ham"}}}}},
       chat,
       kFreeBody,
       200,
       "",
       "What is the capital of France?"},
      {"echo",
       {{"rules", {{{"echo", true}}}}},
       chat,
       kClassifyBody,
       200,
       "",
       "Is this spam?\nAllowed labels: spam, ham, not sure.\n\nInput:\nWin a prize"},
      {"image parts are matched",
       {{"rules", {{{"match", {{"has_image", true}}}, {"content", "a cat"}}}}},
       chat,
       kImageBody,
       200,
       "",
       "a cat"},
      {"model is matched",
       {{"rules", {{{"match", {{"model", "other"}}}, {"content", "no"}}, {{"content", "yes"}}}}},
       chat,
       kFreeBody,
       200,
       "",
       "yes"},
      {"failure with status and body",
       {{"rules", {{{"status", 500}, {"raw", "image input is not supported"}, {"content_type", "text/plain"}}}}},
       chat,
       kImageBody,
       500,
       "image input is not supported"},
      {"error shorthand",
       {{"rules", {{{"error", "model not found"}, {"status", 404}}}}},
       chat,
       kFreeBody,
       404,
       R"({"error":{"message":"model not found","type":"server_error"}})"},
      {"malformed JSON", {{"rules", {{{"raw", "{\"choices\":["}}}}}, chat, kFreeBody, 200, "{\"choices\":["},
      {"null", {{"rules", {{{"raw", nullptr}}}}}, chat, kFreeBody, 200, "null"},
      {"empty object", {{"rules", {{{"raw", json::object()}}}}}, chat, kFreeBody, 200, "{}"},
      {"empty choices",
       {{"rules", {{{"raw", {{"choices", json::array()}}}}}}},
       chat,
       kFreeBody,
       200,
       R"({"choices":[]})"},
      {"image with url only",
       {{"rules", {{{"image", {{"url", "http://127.0.0.1:9/i.png"}}}}}}},
       "/images/generations",
       kImageGenBody,
       200,
       "",
       "",
       json::array({{{"url", "http://127.0.0.1:9/i.png"}}})},
      {"image with both",
       {{"rules", {{{"image", {{"b64_json", "QUJD"}, {"url", "http://127.0.0.1:9/i.png"}}}}}}},
       "/images/generations",
       kImageGenBody,
       200,
       "",
       "",
       json::array({{{"b64_json", "QUJD"}, {"url", "http://127.0.0.1:9/i.png"}}})},
      {"image with empty data",
       {{"rules", {{{"image", json::array()}}}}},
       "/images/generations",
       kImageGenBody,
       200,
       "",
       "",
       json::array()},
      {"disabled model list", {{"disabled", {"/api/tags"}}}, "/api/tags", "", 404, "404 page not found"},
      {"a path of another server",
       {{"rules", {{{"match", {{"path", "/api/show"}}}, {"raw", {{"capabilities", {"completion", "vision"}}}}}}}},
       "/api/show",
       R"({"model":"llava:7b"})",
       200,
       R"({"capabilities":["completion","vision"]})"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Posting the rules anew for each row drops the previous row's, including any disabled paths,
    // so the order of the rows does not matter.
    set_rules(c.rules);
    // The model list is the one path in this table that is read with GET.
    auto res = send(c.path == "/api/tags" ? "GET" : "POST", c.path, c.body);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    // The whole body is compared first, because some rows answer with plain text or broken JSON
    // that the parsing branches below could not read.
    if (!c.expected_body.empty()) {
      EXPECT_EQ(res->body, c.expected_body);
    } else if (!c.expected_content.empty()) {
      EXPECT_EQ(json::parse(res->body).at("choices").at(0).at("message").at("content"), c.expected_content);
    } else {
      // An empty array is a real expectation here: the answer must have a data field holding [],
      // not lack the field.
      EXPECT_EQ(json::parse(res->body).at("data"), c.expected_data);
    }
  }
}

TEST_F(StubModelServerTest, ModelsComeFromTheRules) {
  start();
  // A string in the list is expanded into a full entry, while an object is passed through as it
  // is. The name with markup must come back unescaped.
  set_rules({{"models", {"qwen2.5:7b", "<b>bold</b>", {{"model", "no-name"}}}}});
  auto tags = send("GET", "/api/tags");
  ASSERT_TRUE(tags);
  const json doc = json::parse(tags->body);
  ASSERT_EQ(doc["models"].size(), 3u);
  EXPECT_EQ(doc["models"][0]["name"], "qwen2.5:7b");
  EXPECT_EQ(doc["models"][1]["name"], "<b>bold</b>");
  EXPECT_EQ(doc["models"][2], json({{"model", "no-name"}}));  // verbatim
  auto models = send("GET", "/v1/models");
  ASSERT_TRUE(models);
  // The OpenAI list takes its id from the entry's model field, so an entry without a name still
  // appears there.
  EXPECT_EQ(json::parse(models->body)["data"][2]["id"], "no-name");
}

TEST_F(StubModelServerTest, RuleWithTimesIsSpentThenTheNextApplies) {
  start();
  // The first rule answers two requests and is then passed over, so four requests give first,
  // first, later, later. The second has no limit and goes on answering.
  set_rules({{"rules", {{{"content", "first"}, {"times", 2}}, {{"content", "later"}}}}});
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) {
    auto res = send("POST", "/v1/chat/completions", kFreeBody);
    ASSERT_TRUE(res);
    contents.push_back(json::parse(res->body)["choices"][0]["message"]["content"]);
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "first", "later", "later"}));
}

TEST_F(StubModelServerTest, DelayHoldsTheAnswerBack) {
  start();
  set_rules({{"rules", {{{"content", "slow"}, {"delay_ms", 300}}}}});
  // The clock starts before the request is sent, so the measured time covers the whole delay. Only
  // the lower bound is checked, since a busy machine may add to it; the client's read timeout of
  // 10 s leaves ample room.
  const auto before = std::chrono::steady_clock::now();
  auto res = send("POST", "/v1/chat/completions", kFreeBody);
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["choices"][0]["message"]["content"], "slow");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST_F(StubModelServerTest, DropClosesWithoutAnswer) {
  start();
  // With times at 1 the rule is spent by the dropped request, so the next one falls through to the
  // default answer and shows that the server survived.
  set_rules({{"rules", {{{"drop", true}, {"times", 1}}}}});
  auto dropped = send("POST", "/v1/chat/completions", kFreeBody);
  EXPECT_FALSE(dropped);
  auto next = send("POST", "/v1/chat/completions", kFreeBody);
  ASSERT_TRUE(next) << "the server goes on answering after a drop";
  EXPECT_EQ(next->status, 200);
}

// Polls GET `path` until `answers` says whether it should answer; false at the deadline.
bool wait_answering(httplib::Client& client, const std::string& path, bool answers) {
  // The limit is checked between requests, so a request begun just before 5 s may still finish
  // after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Any HTTP response counts as answering, even a 404; only a request that got no response
    // counts as not answering.
    if (static_cast<bool>(client.Get(path)) == answers) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Going away refuses connections as a stopped server does; coming back
// serves on the same port with the rules and the log kept. The control route
// does both by itself.
TEST_F(StubModelServerTest, GoesAwayAndComesBack) {
  start();
  // A model name that the default list does not have, so that finding it after the return proves
  // the rules were kept.
  set_rules({{"models", {"only-model"}}});
  ASSERT_TRUE(send("GET", "/api/tags"));

  server_->go_away();
  const auto refused = send("GET", "/api/tags");
  ASSERT_FALSE(refused);
  // The error kind matters: a connection that was accepted and then closed or left waiting would
  // fail with another one.
  EXPECT_EQ(refused.error(), httplib::Error::Connection);
  auto back = server_->come_back();
  ASSERT_TRUE(back.has_value()) << back.error();
  // The client was built for the first port and is used again below, so coming back on another
  // port would break it.
  EXPECT_EQ(*back, server_->port());
  auto tags = send("GET", "/api/tags");
  ASSERT_TRUE(tags);
  EXPECT_EQ(json::parse(tags->body)["models"][0]["name"], "only-model") << "the rules are kept";
  // Two requests count: the list read before the outage and the one after. The refused one never
  // reached the server, and posts to /_stub/rules are not logged.
  EXPECT_EQ(server_->request_log().size(), 2u) << "the log is kept";

  // The outage ends by itself after 300 ms, with no call to come_back().
  auto outage = client_->Post("/_stub/outage", R"({"ms":300})", "application/json");
  ASSERT_TRUE(outage);
  ASSERT_EQ(outage->status, 200) << outage->body;
  // Timing starts once the answer to the control request has arrived, when part of the 300 ms may
  // already be over; the check below therefore asks for 250 ms only. Both waits are needed: the
  // first sees the server go, the second sees it return.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_answering(*client_, "/api/tags", false)) << "still answering";
  EXPECT_TRUE(wait_answering(*client_, "/api/tags", true)) << "did not come back";
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(250));

  // In turn: no JSON at all, no ms field, a negative time and a time that is not a number.
  for (const char* bad : {"", "{}", R"({"ms":-1})", R"({"ms":"soon"})"}) {
    SCOPED_TRACE(bad);
    auto refused_body = client_->Post("/_stub/outage", bad, "application/json");
    ASSERT_TRUE(refused_body);
    EXPECT_EQ(refused_body->status, 400);
  }
}

TEST_F(StubModelServerTest, BadRulesAreRefusedAndTheOldOnesKept) {
  start();
  // The default for the free task is an echo of its question, so the answer "kept" at the end can
  // only come from this rule.
  set_rules({{"rules", {{{"content", "kept"}}}}});
  // Each body has one mistake, so a 400 points to the check for that mistake. A misspelt field has
  // to be refused, or a test with a typo would silently run against the default answers.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"not JSON", "{"},
      {"unknown field", R"({"rulez":[]})"},
      {"two actions", R"({"rules":[{"content":"a","echo":true}]})"},
      {"unknown match", R"({"rules":[{"match":{"pathh":"/"},"content":"a"}]})"},
      {"bad status", R"({"rules":[{"status":42,"raw":""}]})"},
  };
  for (const auto& [name, body] : bad) {
    SCOPED_TRACE(name);
    auto res = client_->Post("/_stub/rules", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // get<std::string>() throws unless the error is a string, so this checks its type as well as
    // that it says something.
    EXPECT_FALSE(json::parse(res->body)["error"].get<std::string>().empty());
  }
  auto res = send("POST", "/v1/chat/completions", kFreeBody);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["choices"][0]["message"]["content"], "kept");
}

TEST_F(StubModelServerTest, LogRecordsEveryRequestExactly) {
  TempDir dir;
  start(with_log((dir / "requests.jsonl").string()));
  // Only the image request carries this header, which lets the log show that headers are kept per
  // request.
  httplib::Headers auth = {{"Authorization", "Bearer none"}};
  ASSERT_TRUE(client_->Get("/api/tags"));
  ASSERT_TRUE(client_->Post("/images/generations", auth, kImageGenBody, "application/json"));
  ASSERT_TRUE(send("POST", "/v1/chat/completions", kClassifyBody));

  auto res = client_->Get("/_stub/log");
  ASSERT_TRUE(res);
  const json log = json::parse(res->body);
  // The count is asserted before the loops index the log, and reading the log through /_stub/log
  // adds no entry to it.
  ASSERT_EQ(log.size(), 3u) << "control requests stay out of the log";
  const struct {
    std::string method, path, body;
  } expected[] = {{"GET", "/api/tags", ""},
                  {"POST", "/images/generations", kImageGenBody},
                  {"POST", "/v1/chat/completions", kClassifyBody}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(log[i]["method"], expected[i].method);
    EXPECT_EQ(log[i]["path"], expected[i].path);
    EXPECT_EQ(log[i]["body"], expected[i].body);
  }
  // Header names are logged in lower case although the client sent Authorization, so lookups in
  // the log use lower case.
  EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer none");
  EXPECT_EQ(log[1]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
  // remote_addr is not something the client sent, and the log must hold only what was.
  EXPECT_FALSE(log[0]["headers"].contains("remote_addr"));

  // The file has one JSON document per line, in the order of the requests, and each equals the
  // entry that the control route returns.
  const auto lines = testing::read_json_lines(dir / "requests.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i], log[i]);

  // The reset is a control request too, so the log is exactly empty afterwards and does not hold
  // the reset itself.
  ASSERT_TRUE(client_->Post("/_stub/reset", "", "application/json"));
  EXPECT_EQ(json::parse(client_->Get("/_stub/log")->body), json::array());
}

TEST_F(StubModelServerTest, RulesFileIsReadAgainWhenItChanges) {
  TempDir dir;
  const auto rules = dir / "rules.json";
  // The file is written before start(), which refuses a rules file that is missing.
  testing::write_file(rules, R"({"rules":[{"content":"one"}]})");
  start(with_rules(rules.string()));
  // A request without a response becomes a readable text, so a failure shows in the comparison
  // instead of reading a body that is not there.
  const auto content = [&] {
    auto res = send("POST", "/v1/chat/completions", kFreeBody);
    return res ? json::parse(res->body)["choices"][0]["message"]["content"].get<std::string>()
               : std::string("(no answer)");
  };
  EXPECT_EQ(content(), "one");

  // The times are set by hand, one and two seconds after the first. Rewrites in quick succession
  // could otherwise share a timestamp on a file system with coarse times, and the change would go
  // unnoticed.
  const auto stamp = std::filesystem::last_write_time(rules);
  testing::write_file(rules, R"({"rules":[{"content":"two"}],"disabled":["/api/tags"]})");
  std::filesystem::last_write_time(rules, stamp + std::chrono::seconds(1));
  EXPECT_EQ(content(), "two");
  // The changed file brings in its disabled list along with its rules, so the whole set is read
  // again, not just the answers.
  EXPECT_EQ(send("GET", "/api/tags")->status, 404);

  testing::write_file(rules, "{ broken");
  std::filesystem::last_write_time(rules, stamp + std::chrono::seconds(2));
  EXPECT_EQ(content(), "two") << "a broken file keeps the previous rules";
}

TEST(StubModelServerStart, RefusesANonLoopbackHostAndAMissingRulesFile) {
  StubModelOptions anywhere;
  anywhere.host = "0.0.0.0";
  StubModelServer everywhere(anywhere);
  EXPECT_FALSE(everywhere.start().has_value());
  // At the start there are no earlier rules to fall back on, so a missing file is an error, unlike
  // a file that breaks while the server runs.
  StubModelServer missing(with_rules("/nonexistent/rules.json"));
  EXPECT_FALSE(missing.start().has_value());
}

}  // namespace
}  // namespace quiltane::tools
