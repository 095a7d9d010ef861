// The worker as a user runs it: Start and Stop, registration, the cycles of
// fetching, running and posting tasks with the pause between idle or failed
// cycles, and the Earned and Tasks done cards, against a substitute
// coordinator and a stub model server on loopback.
#include <algorithm>
#include <regex>
#include <set>

#include "earnings_polls.h"
#include "worker_fixture.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

const std::string kRegisterPath = "/v1/worker/register";
const std::string kNextPath = "/v1/worker/next";
const std::string kResultPath = "/v1/worker/result";
const std::string kEarningsPath = "/v1/worker/earnings";

std::string registration_body(const std::string& id, const std::string& capabilities) {
  return R"({"id":")" + id + R"(","standing":0.8,"stake":150,"miner":false,"capabilities":)" + capabilities + "}";
}

std::string token_of(const ojson& request) {
  const std::string query = request["query"];
  return query.starts_with("token=") ? query.substr(6) : "";
}

std::string str(const ojson& value) { return value.get<std::string>(); }

// Index of the first line at or after `from` whose text starts with `prefix`; -1 if none.
long find_line(const std::vector<LogLine>& lines, const std::string& prefix, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].text.starts_with(prefix)) return static_cast<long>(i);
  }
  return -1;
}

long count_lines(const std::vector<LogLine>& lines, const std::string& prefix, std::size_t from = 0) {
  return std::count_if(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(),
                       [&](const LogLine& l) { return l.text.starts_with(prefix); });
}

// The result the worker posted for a task id, parsed; null when none.
ojson posted_result(const std::vector<ojson>& results, const ojson& task_id) {
  for (const ojson& r : results) {
    const ojson body = ojson::parse(str(r["body"]), nullptr, false);
    if (body.is_object() && body.contains("taskId") && body["taskId"] == task_id) return body;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Registration

// Which capabilities each setting offers is in tests/page_logic/caps.test.mjs.
TEST_F(WorkerTest, RegistrationSendsTheRecordAndLogsTheId) {
  start_model();
  start_coordinator();
  open_page();

  struct Case {
    const char* name;
    std::string id_field, vision, imgbase;
    std::string body, line;
  } cases[] = {
      {"text model only, id trimmed", "  alice  ", "", "", registration_body("alice", R"(["text"])"),
       "registered as alice [text]"},
      {"all three", "carol", " llava:7b ", "http://127.0.0.1:11434",
       registration_body("carol", R"(["text","image","image-gen"])"), "registered as carol [text, image, image-gen]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_field("e-id", c.id_field);
    set_field("e-vision", c.vision);
    set_field("e-imgbase", c.imgbase);
    const std::size_t registrations_before = requests_to(kRegisterPath).size();
    const std::size_t from = line_count();

    click_toggle();
    ASSERT_TRUE(wait_for_line("registered as ", from));
    const auto registrations = requests_to(kRegisterPath);
    ASSERT_EQ(registrations.size(), registrations_before + 1);
    EXPECT_EQ(str(registrations.back()["body"]), c.body);
    EXPECT_EQ(str(registrations.back()["headers"]["content-type"]), "application/json");
    EXPECT_FALSE(registrations.back()["headers"].contains("authorization"));
    const auto all = lines();
    const long at = find_line(all, "registered as ", from);
    EXPECT_EQ(all[at].text, c.line);
    EXPECT_EQ(all[at].kind, "ok");

    click_toggle();
    ASSERT_TRUE(wait_loop_ended());
  }
}

// The registration answer decides the token, which goes into the query
// URL-encoded. An answer without a string "token" is a failed registration;
// one without "id" shows the id that was sent. Every shape of answer, and the
// encoding, is in tests/page_logic/coordinator_records.test.mjs.
TEST_F(WorkerTest, RegistrationAnswerDecidesTokenAndShownId) {
  start_model();
  start_coordinator();
  open_page();
  set_field("e-id", "dave");
  // The made-up tokens are refused straight after their registration, which
  // the worker answers with a pause before it registers again: a short one here.
  set_timing({{"backoffFirst", 100}});

  struct Case {
    const char* name;
    ojson script;
    std::string line;   // the whole line; "register failed: " rows match the prefix
    std::string token;  // the token of the next-task request; empty: registration failed
  } cases[] = {
      {"another id",
       {{"json", {{"token", "tk-a"}, {"id", "someone-else"}}}},
       "registered as someone-else [text]",
       "tk-a"},
      {"no id", {{"json", {{"token", "tk-b"}}}}, "registered as dave [text]", "tk-b"},
      {"error status with a registration",
       {{"status", 500}, {"json", {{"token", "tk-d"}, {"id", "dave"}}}},
       "registered as dave [text]",
       "tk-d"},
      {"no token", {{"json", {{"id", "dave"}}}}, "register failed: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ojson entry = c.script;
    entry["path"] = kRegisterPath;
    script(entry);
    const std::size_t nexts_before = requests_to(kNextPath).size();
    const std::size_t from = line_count();

    click_toggle();
    ASSERT_TRUE(page->wait_until("Array.from(document.querySelectorAll('#log .l')).slice(" + std::to_string(from) +
                                 ").some((l) => /^register/.test(l.lastElementChild.textContent))"));
    auto all = lines();
    const long at = std::max(find_line(all, "registered as ", from), find_line(all, "register failed: ", from));
    ASSERT_GE(at, 0);
    if (c.token.empty()) {
      EXPECT_TRUE(all[at].text.starts_with(c.line)) << all[at];
      EXPECT_GT(all[at].text.size(), c.line.size()) << "the failure's text is missing";
      EXPECT_EQ(all[at].kind, "er");
      ASSERT_TRUE(wait_loop_ended());
      EXPECT_EQ(look(), idle_look());
      EXPECT_EQ(page->run("return testSurface.running;"), false);
      all = lines();
      EXPECT_EQ(count_lines(all, "stopped", from), 0);
      EXPECT_EQ(requests_to(kNextPath).size(), nexts_before) << "no task is asked for after a failed start";
    } else {
      EXPECT_EQ(all[at].text, c.line);
      EXPECT_EQ(all[at].kind, "ok");
      ASSERT_TRUE(wait_for_line("registered as ", static_cast<std::size_t>(at) + 1))
          << "the coordinator refuses the made-up token, so the worker registers again";
      const auto nexts = requests_to(kNextPath);
      ASSERT_GT(nexts.size(), nexts_before);
      EXPECT_EQ(str(nexts[nexts_before]["query"]), "token=" + c.token);
      click_toggle();
      ASSERT_TRUE(wait_loop_ended());
    }
  }
}

// A next-task request answered with 401 after the token has worked is
// followed at once by a new registration, under the same generated name, and
// at once by a new request with the new token. The body of the 401 is never read.
TEST_F(WorkerTest, RefusedTokenRegistersAgainAndAsksAtOnce) {
  start_model();
  start_coordinator(ojson::array({{{"taskId", "before-401"}, {"ask", "first"}}}));
  open_page();

  click_toggle();
  ASSERT_TRUE(wait_for_line("  answered: first"));
  // The list is used up: the worker pauses after a "no task" answer. The
  // request after that pause is refused.
  pump_until([&] { return requests_to(kNextPath).size() >= 2; }, 5s);
  ASSERT_EQ(requests_to(kNextPath).size(), 2u);
  set_tasks(ojson::array({{{"taskId", "after-401"}, {"ask", "hello there"}}}));
  script({{"path", kNextPath},
          {"status", 401},
          {"body", "<html><body>Unauthorized</body></html>"},
          {"content_type", "text/html"}});
  ASSERT_TRUE(wait_for_line("  answered: hello there"));
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());

  const auto requests = loop_requests();
  const std::vector<std::string> expected_paths = {kRegisterPath, kNextPath,     kResultPath, kNextPath,
                                                   kNextPath,     kRegisterPath, kNextPath,   kResultPath};
  ASSERT_GE(requests.size(), expected_paths.size());
  for (std::size_t i = 0; i < expected_paths.size(); ++i) {
    EXPECT_EQ(str(requests[i]["path"]), expected_paths[i]) << "request " << i;
  }
  const std::string first_token = token_of(requests[1]);
  EXPECT_EQ(token_of(requests[4]), first_token) << "the refused request";
  const std::string new_token = token_of(requests[6]);
  EXPECT_EQ(new_token.size(), 32u) << requests[6].dump();
  EXPECT_NE(new_token, first_token);
  EXPECT_EQ(ojson::parse(str(requests[7]["body"]))["token"], new_token);
  // After the 401, each step follows at once: well under any pause.
  for (std::size_t i = 4; i + 1 < 7; ++i) {
    const double gap = requests[i + 1]["t_ms"].get<double>() - requests[i]["t_ms"].get<double>();
    EXPECT_LT(gap, kPauseMs - 500) << "between request " << i << " and " << i + 1;
  }

  // One generated name, kept with the settings; the id field stays empty.
  const std::string name = str(ojson::parse(str(requests[0]["body"]))["id"]);
  EXPECT_TRUE(std::regex_match(name, std::regex("worker-[0-9a-z]{5}"))) << name;
  EXPECT_EQ(ojson::parse(str(requests[5]["body"]))["id"], name);
  EXPECT_EQ(page->run("return [localStorage.getItem('qn_worker-name'), $('e-id').value];"), json::array({name, ""}));
  const auto all = lines();
  EXPECT_EQ(count_lines(all, "registered as " + name + " [text]"), 2);
  EXPECT_EQ(count_lines(all, "loop: "), 0) << "the body of a 401 is never read";
}

// ---------------------------------------------------------------------------
// Cycles: what each next-task answer leads to

// A "no task" answer pauses 1500 ms; a failure pauses too, twice as long for
// each failure in a row (here without jitter); a task or a "no task" answer
// ends the run of failures. What counts as a task ({}, taskId "" or 0 do not)
// is in tests/page_logic/coordinator_records.test.mjs.
TEST_F(WorkerTest, NextTaskAnswersAndResultFailuresDecideThePause) {
  start_model();
  // JSON answers from the task list, in order, after the two scripted answers below.
  start_coordinator(ojson::parse(R"([
    null,
    {"taskId":"r500","ask":"five hundred"},
    {"taskId":"rdrop","ask":"dropped"},
    {"taskId":7,"ask":"seven"},
    {"taskId":"7","ask":"string seven"}
  ])"));
  open_page();
  set_timing({{"backoffJitter", 0}});
  script(ojson::array({
      {{"path", kNextPath}, {"body", ""}},
      {{"path", kNextPath},
       {"status", 502},
       {"body", "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>"},
       {"content_type", "text/html"}},
      {{"path", kResultPath}, {"status", 500}, {"json", {{"error", "busy"}}}},
      {{"path", kResultPath}, {"drop", true}},
  }));

  struct Row {
    const char* answer;
    double pause_ms;
    bool loop_line;
    ojson task_id;  // null: no task
    std::string posted;
    bool counted;
  } rows[] = {
      {"empty body", 1500, true, nullptr, "", false},
      {"HTML error page with status 502, the second failure in a row", 3000, true, nullptr, "", false},
      {"null", 1500, false, nullptr, "", false},
      {"task whose result is answered 500", 1500, true, "r500", "five hundred", true},
      {"task whose result request gets no answer", 1500, true, "rdrop", "dropped", false},
      {"taskId 7", 0, false, 7, "seven", true},
      {"taskId \"7\"", 0, false, "7", "string seven", true},
  };
  constexpr std::size_t kRows = std::size(rows);

  click_toggle();
  ASSERT_TRUE(page->wait_until(
      "Array.from(document.querySelectorAll('#log .l')).some((l) => l.lastElementChild.textContent === "
      "'  answered: string seven')",
      30s));
  // The cycle after the last row asks again.
  pump_until([&] { return requests_to(kNextPath).size() > kRows; });
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());

  const auto requests = loop_requests();
  const auto nexts = requests_to(kNextPath);
  ASSERT_GT(nexts.size(), kRows);
  const std::string token = token_of(nexts[0]);
  std::vector<ojson> results;
  for (const auto& r : requests) {
    if (r["path"] == kResultPath) results.push_back(r);
  }
  const auto all = lines();

  std::size_t n = 0;  // index of the row's next-task request among all loop requests
  std::size_t counted = 0;
  for (std::size_t i = 0; i < kRows; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.answer);
    while (n < requests.size() && requests[n]["seq"] != nexts[i]["seq"]) ++n;
    ASSERT_LT(n, requests.size());
    // The loop's request just before the next next-task request: this row's
    // next-task request, or its result.
    std::size_t following = n + 1;
    while (following < requests.size() && requests[following]["seq"] != nexts[i + 1]["seq"]) ++following;
    ASSERT_LT(following, requests.size());
    const double gap = requests[following]["t_ms"].get<double>() - requests[following - 1]["t_ms"].get<double>();
    if (row.pause_ms > 0) {
      EXPECT_GE(gap, row.pause_ms - 100) << "a pause of " << row.pause_ms << " ms before asking again";
      EXPECT_LT(gap, row.pause_ms + 1000) << "a pause of " << row.pause_ms << " ms before asking again";
    } else {
      EXPECT_LT(gap, kPauseMs - 500) << "no pause after a task";
    }
    EXPECT_EQ(following - n, row.task_id.is_null() ? 1u : 2u) << "one result request per task, none otherwise";
    if (!row.task_id.is_null()) {
      const ojson& result = requests[n + 1];
      EXPECT_EQ(str(result["path"]), kResultPath);
      const ojson expected = {{"token", token}, {"taskId", row.task_id}, {"answer", row.posted}};
      EXPECT_EQ(str(result["body"]), expected.dump()) << "fields in order, taskId with its type";
      EXPECT_EQ(str(result["headers"]["content-type"]), "application/json");
      counted += row.counted ? 1 : 0;
      const std::string answered = "  answered: " + row.posted;
      EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const LogLine& l) { return l.text == answered; }),
                row.counted ? 1 : 0);
    }
  }
  EXPECT_EQ(count_lines(all, "loop: "), 4) << "empty body, HTML page, the result answered 500 and the dropped one";
  EXPECT_EQ(count_lines(all, "loop: the coordinator answered with status 502"), 1);
  EXPECT_EQ(count_lines(all, "loop: the coordinator answered the result with status 500"), 1);
  for (const auto& line : all) {
    if (line.text.starts_with("loop: ")) {
      EXPECT_EQ(line.kind, "er") << line;
    }
  }
  EXPECT_EQ(count_lines(all, "task 7 (text)"), 2);
  EXPECT_EQ(page->run("return $('s-tasks').textContent;"), std::to_string(counted));

  // The coordinator kept the two results that reached it with their id types.
  const ojson kept = coordinator->results();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["taskId"], 7);
  EXPECT_TRUE(kept[0]["taskId"].is_number());
  EXPECT_EQ(kept[1]["taskId"], "7");
  for (const auto& r : kept) EXPECT_EQ(r["status"], "accepted");
}

// ---------------------------------------------------------------------------
// Tasks: what is posted, counted and logged

TEST_F(WorkerTest, TaskOutcomesArePostedCountedAndLogged) {
  std::string long_answer = "first line\nsecond line\r\nthird line and then some more words";
  while (long_answer.size() < 100) long_answer += long_answer.size() == 70 ? '\n' : 'x';
  std::string long_cut = long_answer.substr(0, 70);
  std::ranges::replace(long_cut, '\n', ' ');

  start_model(json::parse(R"({"rules":[
    {"match":{"user_contains":"say-paris"},"content":"Paris"},
    {"match":{"user_contains":"say-padded"},"content":"  spaced out \n"},
    {"match":{"user_contains":"say-nothing"},"content":""},
    {"match":{"user_contains":"say-marker"},"content":"__error__"},
    {"match":{"user_contains":"say-broken"},"error":"model exploded"}
  ]})"));

  struct Row {
    const char* name;
    ojson task;
    std::string posted;
    std::string outcome;  // the line after the task's line; empty: none. "…" ending: a prefix
    bool counted;
  } rows[] = {
      {"an answer", {{"taskId", "p"}, {"ask", "say-paris"}}, "Paris", "  answered: Paris", true},
      {"a trimmed answer", {{"taskId", "t"}, {"ask", "say-padded"}}, "spaced out", "  answered: spaced out", true},
      {"an empty answer", {{"taskId", "e"}, {"ask", "say-nothing"}}, "", "  answered: ", true},
      {"the failure marker as the model's answer",
       {{"taskId", "m"}, {"ask", "say-marker"}},
       "__error__",
       "  model error: Error: the model answered __error__",
       false},
      // An answer between the two failed text tasks: two in a row would make
      // the worker wait for its model.
      {"a long answer with line breaks",
       {{"taskId", "long"}, {"ask", long_answer}},
       long_answer,
       "  answered: " + long_cut,
       true},
      {"a model server error",
       {{"taskId", "h"}, {"ask", "say-broken"}},
       "__error__",
       "  model error: HTTP 500 …",
       false},
      {"an image task without a vision model",
       {{"taskId", "v"}, {"modality", "image"}, {"input", "data:image/png;base64,AAAA"}},
       "__error__",
       "  model error: Error: no vision model",
       false},
      {"the last task", {{"taskId", 99}, {"ask", "end-of-table"}}, "end-of-table", "  answered: end-of-table", true},
  };
  ojson tasks = ojson::array();
  for (const Row& row : rows) tasks.push_back(row.task);
  any_modality = true;  // the image tasks go to this text-only worker too
  start_coordinator(tasks);
  open_page();

  click_toggle();
  ASSERT_TRUE(wait_for_line("  answered: end-of-table", 0, 30s));
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());

  const auto results = requests_to(kResultPath);
  const auto all = lines();
  std::size_t counted = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ojson& id = row.task["taskId"];
    const ojson posted = posted_result(results, id);
    ASSERT_TRUE(posted.is_object()) << "no result posted";
    EXPECT_EQ(str(posted["answer"]), row.posted);

    const std::string modality = row.task.contains("modality") ? str(row.task["modality"]) : "text";
    const std::string task_line = "task " + (id.is_string() ? str(id) : id.dump()) + " (" + modality + ")";
    const long at = find_line(all, task_line);
    ASSERT_GE(at, 0) << task_line;
    EXPECT_EQ(all[at].text, task_line);
    EXPECT_EQ(all[at].kind, "in");
    // The lines up to the next task's line (or the Stop).
    std::vector<LogLine> after;
    for (std::size_t i = static_cast<std::size_t>(at) + 1;
         i < all.size() && !all[i].text.starts_with("task ") && all[i].text != "stopped"; ++i) {
      after.push_back(all[i]);
    }
    if (row.outcome.empty()) {
      EXPECT_TRUE(after.empty()) << (after.empty() ? LogLine{} : after[0]);
      continue;
    }
    ASSERT_EQ(after.size(), 1u);
    if (row.outcome.ends_with("…")) {
      const std::string prefix = row.outcome.substr(0, row.outcome.size() - std::string("…").size());
      EXPECT_TRUE(after[0].text.starts_with(prefix)) << after[0];
      EXPECT_NE(after[0].text.find("model exploded"), std::string::npos) << after[0];
    } else {
      EXPECT_EQ(after[0].text, row.outcome);
    }
    EXPECT_EQ(after[0].kind, row.counted ? "ok" : "er");
    counted += row.counted ? 1 : 0;
  }
  EXPECT_EQ(page->run("return [testSurface.tasksDone, $('s-tasks').textContent];"),
            json::array({counted, std::to_string(counted)}));
  EXPECT_EQ(count_lines(all, "loop: "), 0);
}

// ---------------------------------------------------------------------------
// Start and Stop

// Stop (and Start again) while the model is still working on a task: the
// clicks act at once on the look and the log, the task completes, and one
// loop at most goes on.
TEST_F(WorkerTest, StopAndStartDuringAModelCall) {
  struct Case {
    const char* clicks;
    int count;
    std::vector<std::string> at_once;  // the lines the clicks write
    bool carries_on;
  } cases[] = {
      {"Stop", 1, {"stopped"}, false},
      {"Stop, Start", 2, {"stopped", "starting worker…"}, true},
      {"Stop, Start, Stop", 3, {"stopped", "starting worker…", "stopped"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clicks);
    page.reset();
    coordinator.reset();
    model.reset();
    start_model(json::parse(R"({"rules":[
      {"match":{"user_contains":"slow"},"delay_ms":2000,"content":"slow answer"}]})"));
    start_coordinator(ojson::parse(R"([{"taskId":"s1","ask":"slow"},{"taskId":"s2","ask":"quick"}])"));
    open_page();

    click_toggle();
    ASSERT_TRUE(wait_for_line("task s1 (text)"));
    // The model call is under way.
    auto chat_requests = [&] {
      const auto log = model->request_log();
      return std::count_if(log.begin(), log.end(), [](const json& r) { return r["path"] == "/v1/chat/completions"; });
    };
    pump_until([&] { return chat_requests() > 0; }, 5s);
    ASSERT_EQ(chat_requests(), 1);

    const std::size_t from = line_count();
    page->run("for (let i = 0; i < " + std::to_string(c.count) + "; i++) $('e-toggle').click();");
    auto all = lines();
    ASSERT_EQ(all.size(), from + c.at_once.size());
    for (std::size_t i = 0; i < c.at_once.size(); ++i) {
      EXPECT_EQ(all[from + i].text, c.at_once[i]);
      EXPECT_EQ(all[from + i].kind, c.at_once[i] == "stopped" ? "t" : "ok");
    }
    EXPECT_EQ(look(), c.carries_on ? running_look() : idle_look());
    EXPECT_EQ(count_lines(all, "  answered: "), 0) << "the clicks came after the task had finished";

    ASSERT_TRUE(wait_for_line("  answered: slow answer", from));
    if (c.carries_on) {
      ASSERT_TRUE(wait_for_line("  answered: quick", from));
      click_toggle();
    }
    ASSERT_TRUE(wait_loop_ended());
    all = lines();
    EXPECT_GT(find_line(all, "  answered: slow answer"), find_line(all, "stopped"));

    const ojson stats = coordinator->stats();
    EXPECT_EQ(stats["registrations"], 1) << "a Start while the loop is live registers nothing";
    EXPECT_EQ(stats["max_in_flight"], 1);
    EXPECT_EQ(stats["max_in_flight_worker"], 1);
    EXPECT_EQ(stats["handed_out"], c.carries_on ? 2 : 1) << "nothing more is fetched after Stop";
    EXPECT_EQ(stats["answered"], stats["handed_out"]);
    EXPECT_EQ(stats["token_mismatches"], 0);
    EXPECT_EQ(look(), idle_look());
    EXPECT_EQ(page->run("return $('s-tasks').textContent;"), c.carries_on ? "2" : "1");
    for (const auto& error : page->page_errors()) ADD_FAILURE() << "page error: " << error;
  }
}

// Start needs a text model, or a vision model or an image endpoint.
TEST_F(WorkerTest, StartNeedsAModel) {
  start_model(json::parse(R"({"models":[]})"));
  start_coordinator();
  open_page();
  ASSERT_EQ(page->run("return $('e-model').value;"), "");

  // Refused: a changed field that has not been saved yet stays unsaved.
  page->run("$('e-id').value = 'unsaved-id';");
  const std::size_t from = line_count();
  click_toggle();
  auto all = lines();
  ASSERT_EQ(all.size(), from + 1);
  EXPECT_EQ(all.back().text, "pick a text model first (press Detect)");
  EXPECT_EQ(all.back().kind, "er");
  EXPECT_EQ(look(), idle_look());
  EXPECT_NE(page->run("return localStorage.getItem('qn_e-id');"), "unsaved-id");
  page->pump(500ms);
  EXPECT_TRUE(requests_to(kRegisterPath).empty());
  EXPECT_TRUE(requests_to(kEarningsPath).empty());
  EXPECT_EQ(page->run("return testSurface.loopLive || testSurface.running;"), false);

  // An image endpoint that local_http would refuse offers nothing: refused too.
  set_field("e-imgbase", "https://images.example/v1");
  ASSERT_TRUE(page->wait_until("testSurface.admission['e-imgbase'].verdict !== undefined"));
  click_toggle();
  EXPECT_EQ(lines().back().text, "pick a text model first (press Detect)");
  EXPECT_EQ(look(), idle_look());

  // A text task is answered with the failure marker once; then the worker
  // waits for a text model.
  struct Case {
    const char* name;
    std::string vision, imgbase, capabilities;
  } cases[] = {
      {"vision model set", "llava:7b", "", R"(["text","image"])"},
      {"image endpoint set", "", "http://127.0.0.1:11434", R"(["text","image-gen"])"},
  };
  set_field("e-id", "no-model");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_field("e-vision", c.vision);
    set_field("e-imgbase", c.imgbase);
    set_tasks(ojson::array({{{"taskId", c.name}, {"ask", "hi"}}}));
    const std::size_t start = line_count();
    click_toggle();
    ASSERT_TRUE(wait_for_line("  model error: ", start));
    all = lines();
    EXPECT_EQ(all[find_line(all, "  model error: ", start)].text, "  model error: Error: no text model");
    ASSERT_TRUE(wait_for_line("waiting for a text model to be set: Error: no text model", start));
    EXPECT_EQ(look().status, "Waiting for a text model to be set…");
    EXPECT_EQ(str(requests_to(kRegisterPath).back()["body"]), registration_body("no-model", c.capabilities));
    EXPECT_EQ(page->run("return localStorage.getItem('qn_e-vision');"), c.vision) << "saved at Start";
    click_toggle();
    ASSERT_TRUE(wait_loop_ended());
  }
  const auto results = requests_to(kResultPath);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(ojson::parse(str(r["body"]))["answer"], "__error__");
  EXPECT_EQ(page->run("return $('s-tasks').textContent;"), "0");
  for (const auto& r : model->request_log()) {
    EXPECT_EQ(r["path"], "/api/tags") << "only model lists (the first detection, the check at Start) were asked for";
  }
}

TEST_F(WorkerTest, UnreachableCoordinatorAtStartLeavesTheWorkerIdle) {
  start_model();  // no coordinator listens
  open_page();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::size_t from = line_count();
    click_toggle();
    ASSERT_TRUE(wait_for_line("register failed: ", from));
    ASSERT_TRUE(wait_loop_ended());
    const auto all = lines();
    ASSERT_EQ(all.size(), from + 2);
    EXPECT_EQ(all[from].text, "starting worker…");
    EXPECT_TRUE(all[from + 1].text.size() > std::string("register failed: ").size()) << all[from + 1];
    EXPECT_EQ(all[from + 1].kind, "er");
    EXPECT_EQ(look(), idle_look());
    EXPECT_EQ(page->run("return testSurface.running;"), false);
  }
}

// ---------------------------------------------------------------------------
// The cards

TEST_F(WorkerTest, EarningsAndTasksDoneAcrossStopAndStart) {
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"a","ask":"first"},{"taskId":"b","ask":"second"},
                                     {"taskId":"c","ask":"third"}])"));
  open_page();

  click_toggle();
  ASSERT_TRUE(wait_for_line("  answered: third"));
  // Earnings are asked after each task, not only by the timer.
  ASSERT_TRUE(pump_until([&] { return results_without_an_earnings_poll(coordinator->requests()).empty(); }, 5s))
      << "results with no earnings request after them: "
      << ojson(results_without_an_earnings_poll(coordinator->requests())).dump();
  EXPECT_TRUE(page->wait_until("$('s-earned').textContent === '0.75'", 5s));
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
  EXPECT_EQ(page->run("return $('s-tasks').textContent;"), "3");
  const std::string token = token_of(requests_to(kNextPath).front());

  // After Stop the earnings timer keeps asking, with the last registration's token.
  script({{"path", kEarningsPath}, {"json", {{"earned", 42.5}}}, {"times", -1}});
  const std::size_t earnings_before = requests_to(kEarningsPath).size();
  EXPECT_TRUE(page->wait_until("$('s-earned').textContent === '42.5'", 20s));
  const auto earnings = requests_to(kEarningsPath);
  ASSERT_GT(earnings.size(), earnings_before);
  EXPECT_EQ(str(earnings.back()["query"]), "token=" + token);

  // How answers show. Each answer stays scripted until the next row, so a
  // timer tick in between sees the same one. How each answer reads and each
  // figure is formatted is in tests/page_logic/coordinator_records.test.mjs
  // and format.test.mjs.
  struct Row {
    const char* name;
    ojson script;
    std::string shown;  // empty: unchanged
  } rows[] = {
      {"grouping, four digits, rounded", {{"json", {{"earned", 1234.56789}}}}, "1,234.5679"},
      {"a string", {{"json", {{"earned", "12"}}}}, ""},
      {"an error status", {{"status", 500}, {"json", {{"error", "busy"}}}}, ""},
      {"not JSON", {{"body", "<html>oops</html>"}, {"content_type", "text/html"}}, ""},
      {"no answer", {{"drop", true}}, ""},
  };
  std::string shown = "42.5";
  httplib::Client control("127.0.0.1", kCoordinatorPort);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(control.Post("/_coord/reset", "", "application/json"));
    ojson entry = row.script;
    entry["path"] = kEarningsPath;
    entry["times"] = -1;
    script(entry);
    if (!row.shown.empty()) shown = row.shown;
    EXPECT_EQ(page->run("await testSurface.pollEarnings(); return $('s-earned').textContent;"), shown);
  }
  const auto earned_lines = lines();
  EXPECT_EQ(count_lines(earned_lines, "loop: "), 0) << "earnings failures are not logged";

  // Tasks done keeps counting after a new Start.
  ASSERT_TRUE(control.Post("/_coord/reset", "", "application/json"));
  set_tasks(ojson::parse(R"([{"taskId":"d","ask":"fourth"}])"));
  const std::size_t from = line_count();
  click_toggle();
  ASSERT_TRUE(wait_for_line("  answered: fourth", from));
  EXPECT_EQ(page->run("return $('s-tasks').textContent;"), "4");
  EXPECT_EQ(coordinator->stats()["registrations"], 1) << "a Start after the loop ended registers again";
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
}

}  // namespace
}  // namespace quiltane::test
