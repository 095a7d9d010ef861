// The worker over thousands of tasks against a coordinator that drops
// connections, answers 500 or an HTML page, and refuses the token now and
// then. Afterwards every task handed out was answered exactly once, or left
// unanswered only where its result request failed; the page never held two
// tasks at once; the page counted exactly the results that got an answer;
// and the log held no more than its 300 lines.
//
// Bounded for the test suite: it stops at QUILTANE_SOAK_TASKS tasks handed
// out (default 1500) or after QUILTANE_SOAK_SECONDS (default 170), whichever
// comes first. scripts/soak runs it for a given time instead.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "worker_fixture.h"

namespace quiltane::test {
namespace {

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

// One free answer, one classification, one answer with input; the list
// starts over with fresh ids when used up.
const char* kTasks = R"([
  {"taskId":1,"ask":"Say something short."},
  {"taskId":"c","ask":"Is this spam?","labels":["spam","ham"],"input":"Win a prize now"},
  {"taskId":"i","ask":"Summarise.","input":"line one\nline two"}
])";

// Odd periods: the hits fall on next-task and result requests alike.
const char* kFaults = "drop-every=151,error-every=157,nonjson-every=163,unauth-every=53,on=next+result";

TEST_F(WorkerTest, SoakWithInjectedFaults) {
  const long target_tasks = env_number("QUILTANE_SOAK_TASKS", 1500);
  const long budget_seconds = env_number("QUILTANE_SOAK_SECONDS", 170);
  const long min_tasks = std::min(target_tasks > 0 ? target_tasks : 1000L, 1000L);

  start_model();
  start_coordinator(ojson::parse(kTasks), kFaults, /*loop=*/true, /*seed=*/20240601);
  open_page();

  const auto began = std::chrono::steady_clock::now();
  click_toggle();
  const auto deadline = began + std::chrono::seconds(budget_seconds);
  long handed_out = 0;
  while (std::chrono::steady_clock::now() < deadline && (target_tasks <= 0 || handed_out < target_tasks)) {
    page->pump(250ms);
    handed_out = coordinator->stats()["handed_out"].get<long>();
  }
  click_toggle();
  ASSERT_TRUE(wait_loop_ended(15s)) << "the loop did not end after Stop";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const ojson stats = coordinator->stats();
  handed_out = stats["handed_out"].get<long>();
  std::printf("soak: %ld tasks handed out in %.1f s (%.1f tasks/s), %lld registrations\n", handed_out, seconds,
              static_cast<double>(handed_out) / seconds, stats["registrations"].get<long long>());
  EXPECT_GE(handed_out, min_tasks) << "too few tasks in " << budget_seconds << " s to call this a soak";

  // Walk the loop's requests in order. After a next-task request that handed
  // out a task, the loop's following request is that task's result; or, when
  // the page never got the task or its result never left the web view (the
  // connection failed on the way, which the coordinator cannot see), a
  // next-task request after the pause. So the page never holds two tasks.
  // (The coordinator's own max_in_flight counts such a lost handout as in
  // flight for ever, so it is not the measure here.)
  std::map<long long, ojson> handout_of_request;
  for (const ojson& h : stats["handouts"]) handout_of_request[h["request_seq"].get<long long>()] = h;
  std::vector<ojson> loop;
  for (const ojson& r : coordinator->requests()) {
    const std::string path = r["path"];
    if (r["method"] != "OPTIONS" && path != "/v1/health" && path != "/v1/worker/earnings") loop.push_back(r);
  }
  std::set<long long> lost;  // handout numbers whose result never reached the coordinator
  for (std::size_t i = 0; i + 1 < loop.size(); ++i) {
    const auto found = handout_of_request.find(loop[i]["seq"].get<long long>());
    if (found == handout_of_request.end()) continue;
    const ojson& h = found->second;
    const ojson& following = loop[i + 1];
    if (following["path"] == "/v1/worker/result") {
      const ojson body = ojson::parse(following["body"].get<std::string>(), nullptr, false);
      EXPECT_TRUE(body.is_object() && body["taskId"] == h["taskId"])
          << "the result after task " << h["taskId"] << " is " << following.dump();
    } else {
      lost.insert(h["number"].get<long long>());
      EXPECT_EQ(following["path"], "/v1/worker/next") << following.dump();
      EXPECT_GE(following["t_ms"].get<double>() - loop[i]["t_ms"].get<double>(), kPauseMs - 100)
          << "after a lost task the loop pauses; it never asks for another task while holding one";
    }
  }
  // A task handed out by the loop's very last request never reached the page:
  // a page that got it would have posted its result before the loop ended.
  if (!loop.empty()) {
    if (const auto last = handout_of_request.find(loop.back()["seq"].get<long long>());
        last != handout_of_request.end()) {
      lost.insert(last->second["number"].get<long long>());
    }
  }
  std::printf("soak: %zu tasks lost between coordinator and page\n", lost.size());

  // Every task answered once, or unanswered only where its result request failed.
  long unanswered = 0;
  for (const ojson& h : stats["handouts"]) {
    const int answered = h["answered"];
    const int faults = h["result_faults"];
    if (answered == 1) continue;
    ++unanswered;
    EXPECT_TRUE(answered == 0 && (faults > 0 || lost.contains(h["number"].get<long long>()))) << h.dump();
  }
  EXPECT_EQ(stats["duplicates"], 0);
  EXPECT_EQ(stats["unknown_task_results"], 0);
  EXPECT_EQ(stats["unknown_token_results"], 0);
  EXPECT_EQ(stats["token_mismatches"], 0) << "a result goes with the token its task was fetched with";
  EXPECT_EQ(stats["error_answers"], 0);
  EXPECT_LE(lost.size(), static_cast<std::size_t>(handed_out / 100)) << "lost tasks are rare accidents";

  // The faults did happen, on both endpoints.
  std::map<std::string, long> outcomes;  // "next fault:drop" → count
  long results_sent = 0, results_lost = 0;
  for (const ojson& r : coordinator->requests()) {
    const std::string path = r["path"];
    if (r["method"] == "OPTIONS") continue;
    const std::string endpoint = path.substr(path.rfind('/') + 1);
    ++outcomes[endpoint + " " + r["outcome"].get<std::string>()];
    if (endpoint == "result") {
      ++results_sent;
      if (r["outcome"] == "fault:drop") ++results_lost;
    }
  }
  for (const char* expected : {"next fault:drop", "next fault:error", "next fault:nonjson", "next fault:unauth",
                               "result fault:drop", "result fault:error", "result fault:nonjson"}) {
    EXPECT_GT(outcomes[expected], 0) << "no " << expected << " in the run";
  }
  // Every refused token leads at once to a registration, unless the 401
  // itself never reached the page (then the loop pauses and asks again).
  for (std::size_t i = 0; i + 1 < loop.size(); ++i) {
    if (loop[i]["outcome"] != "fault:unauth") continue;
    const ojson& following = loop[i + 1];
    const double gap = following["t_ms"].get<double>() - loop[i]["t_ms"].get<double>();
    EXPECT_TRUE(following["path"] == "/v1/worker/register" || (following["path"] == "/v1/worker/next" && gap >= kPauseMs - 100))
        << following.dump();
  }
  EXPECT_LE(unanswered, outcomes["result fault:drop"] + outcomes["result fault:error"] +
                            outcomes["result fault:nonjson"] + static_cast<long>(lost.size()));

  // The page counts a task when its result request got any answer.
  const long tasks_done = page->run("return tasksDone;").get<long>();
  EXPECT_EQ(tasks_done, results_sent - results_lost);
  EXPECT_EQ(page->run("return $('s-tasks').textContent;"), std::to_string(tasks_done));

  // The log keeps its newest 300 lines.
  EXPECT_EQ(line_count(), 300u);
  const auto all = lines();
  EXPECT_TRUE(std::ranges::any_of(all, [](const LogLine& l) { return l.text == "stopped" && l.kind == "t"; }));
}

}  // namespace
}  // namespace quiltane::test
