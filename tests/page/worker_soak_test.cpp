// The worker over thousands of tasks against a coordinator that drops
// connections, answers 500 or an HTML page, refuses the token now and then
// and leaves a request unanswered now and then, and a model server that goes
// away for a while every few seconds, or stays but fails every chat while
// still listing its model. Afterwards every task handed out was answered
// exactly once, or left unanswered only where its result request failed; at
// most one task was answered as failed per model outage, and two per window
// of a failing model; the page
// never held two tasks at once; the page counted exactly the results that got
// an answer; and the log held no more than its 300 lines. It prints the tasks
// lost per model outage and the time the worker took to resume after each.
// Once in the run the coordinator goes away for longer than the notice delay
// (both scaled down): from the first failure until it answers again the
// state the page pushes stays "waiting", and the soak prints the flips it
// saw, which must be none.
//
// Bounded for the test suite: it stops at QUILTANE_SOAK_TASKS tasks handed
// out (default 1500) or after QUILTANE_SOAK_SECONDS (default 170), whichever
// comes first. scripts/soak runs it for a given time instead.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <numeric>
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
const char* kFaults = "drop-every=151,error-every=157,nonjson-every=163,unauth-every=53,hang-every=409,on=next+result";

// The worker's schedule for the soak, the shipped one shortened so that the
// run spends its time on tasks: pauses after failures from 500 ms, hung
// requests abandoned after 1 s, the model server checked often.
const char* kTiming =
    R"({"backoffFirst":500,"coordinatorLimit":1000,"modelWaitFirst":150,"modelWaitMax":600,"noticeAfter":2000})";
constexpr double kBackoffFirstMs = 500;
constexpr double kJitter = 0.2;

// A model outage or a failing model, in turn, every this many seconds,
// lasting this long.
constexpr auto kOutageEvery = std::chrono::seconds(12);
constexpr auto kOutageLength = std::chrono::milliseconds(1500);

// The coordinator's outage: longer than the notice delay above (the shipped
// 10 minutes, scaled down like the rest), a third of the way into the run.
constexpr auto kCoordinatorOutage = std::chrono::milliseconds(4000);

// The failing model: listed, but every chat answered with a server error.
const char* kSickRules =
    R"({"rules":[{"match":{"path":"/v1/chat/completions"},"status":500,"raw":"out of memory","content_type":"text/plain"}]})";

// A chat of the worker's own that checks a failing model: one token.
bool is_model_check(const ojson& request) {
  const ojson body = ojson::parse(request["body"].get<std::string>(), nullptr, false);
  return body.is_object() && body.value("max_tokens", 0) == 1;
}

TEST_F(WorkerTest, SoakWithInjectedFaults) {
  const long target_tasks = env_number("QUILTANE_SOAK_TASKS", 1500);
  const long budget_seconds = env_number("QUILTANE_SOAK_SECONDS", 170);
  const long min_tasks = std::min(target_tasks > 0 ? target_tasks : 1000L, 1000L);

  start_model();
  start_coordinator(ojson::parse(kTasks), kFaults, /*loop=*/true, /*seed=*/20240601);
  open_page();
  page->run(std::string("Object.assign(testSurface.TIMING, ") + kTiming + ");");

  // Every state the page pushes (app_state), with the time, for the
  // coordinator's outage.
  page->run(R"JS(
    window.__states = [];
    const passOn = testSurface.invoke;
    testSurface.invoke = (cmd, args) => {
      if (cmd === 'app_state') window.__states.push([Date.now(), args.state]);
      return passOn(cmd, args);
    };
  )JS");

  const auto began = std::chrono::steady_clock::now();
  click_toggle();
  bool coordinator_went = false;
  long long coordinator_away_at = 0, coordinator_back_at = 0;  // wall-clock ms
  const auto deadline = began + std::chrono::seconds(budget_seconds);
  long handed_out = 0;
  std::vector<long long> returns;     // wall-clock ms at which the model server came back
  std::vector<long long> recoveries;  // wall-clock ms at which the failing model answered again
  bool sick_next = false;
  auto next_outage = began + kOutageEvery;
  while (std::chrono::steady_clock::now() < deadline && (target_tasks <= 0 || handed_out < target_tasks)) {
    page->pump(250ms);
    handed_out = coordinator->stats()["handed_out"].get<long>();
    if (!coordinator_went && (target_tasks > 0 ? handed_out >= target_tasks / 3
                                               : std::chrono::steady_clock::now() >= began + (deadline - began) / 3)) {
      coordinator_went = true;
      coordinator_away_at = tools::wall_ms();
      coordinator->go_away();
      page->pump(kCoordinatorOutage);
      auto back = coordinator->come_back();
      ASSERT_TRUE(back.has_value()) << back.error();
      coordinator_back_at = tools::wall_ms();
      // The worker is in a back-off of several seconds now: a model outage
      // right away would end before it asks for a task, unseen.
      next_outage = std::chrono::steady_clock::now() + kOutageEvery;
    }
    if (std::chrono::steady_clock::now() >= next_outage) {
      if (sick_next) {
        ASSERT_TRUE(model->set_rules(ojson::parse(kSickRules)).has_value());
        page->pump(kOutageLength);
        ASSERT_TRUE(model->set_rules(ojson::object()).has_value());
        recoveries.push_back(tools::wall_ms());
      } else {
        model->go_away();
        page->pump(kOutageLength);
        auto back = model->come_back();
        ASSERT_TRUE(back.has_value()) << back.error();
        returns.push_back(tools::wall_ms());
      }
      sick_next = !sick_next;
      next_outage = std::chrono::steady_clock::now() + kOutageEvery;
    }
  }
  // The run can reach its task count just as an outage ends: the worker is
  // given the time to get back to work before Stop, so that every return is
  // followed by a task's model call (how soon is measured below).
  if (!returns.empty() || !recoveries.empty()) {
    const long long last_return =
        std::max(returns.empty() ? 0 : returns.back(), recoveries.empty() ? 0 : recoveries.back());
    pump_until(
        [&] {
          for (const auto& r : model->request_log()) {
            if (r["path"] == "/v1/chat/completions" && r["time"].get<long long>() >= last_return &&
                !is_model_check(r)) {
              return true;
            }
          }
          return false;
        },
        5s);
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
      EXPECT_GE(following["t_ms"].get<double>() - loop[i]["t_ms"].get<double>(), kBackoffFirstMs * (1 - kJitter) - 100)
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
  const long failed = stats["error_answers"].get<long>();
  EXPECT_LE(failed, static_cast<long>(returns.size() + 2 * recoveries.size()))
      << "at most the task in hand is lost to each model outage, and two tasks to each window of a failing model";
  EXPECT_LE(lost.size(), static_cast<std::size_t>(handed_out / 100)) << "lost tasks are rare accidents";

  // The faults did happen, on both endpoints.
  std::map<std::string, long> outcomes;  // "next fault:drop" → count
  long results_sent = 0, results_lost = 0, results_failed = 0;
  for (const ojson& r : coordinator->requests()) {
    const std::string path = r["path"];
    if (r["method"] == "OPTIONS") continue;
    const std::string endpoint = path.substr(path.rfind('/') + 1);
    ++outcomes[endpoint + " " + r["outcome"].get<std::string>()];
    if (endpoint == "result") {
      ++results_sent;
      if (r["outcome"] == "fault:drop" || r["outcome"] == "fault:hang") {
        ++results_lost;
      } else if (const ojson body = ojson::parse(r["body"].get<std::string>(), nullptr, false);
                 body.is_object() && body.value("answer", "") == "__error__") {
        ++results_failed;
      }
    }
  }
  for (const char* expected : {"next fault:drop", "next fault:error", "next fault:nonjson", "next fault:unauth",
                               "next fault:hang", "result fault:drop", "result fault:error", "result fault:nonjson"}) {
    EXPECT_GT(outcomes[expected], 0) << "no " << expected << " in the run";
  }
  // Every refused token leads at once to a registration, unless the 401
  // itself never reached the page (then the loop pauses and asks again).
  for (std::size_t i = 0; i + 1 < loop.size(); ++i) {
    if (loop[i]["outcome"] != "fault:unauth") continue;
    const ojson& following = loop[i + 1];
    const double gap = following["t_ms"].get<double>() - loop[i]["t_ms"].get<double>();
    EXPECT_TRUE(following["path"] == "/v1/worker/register" ||
                (following["path"] == "/v1/worker/next" && gap >= kBackoffFirstMs * (1 - kJitter) - 100))
        << following.dump();
  }
  EXPECT_LE(unanswered, outcomes["result fault:drop"] + outcomes["result fault:error"] +
                            outcomes["result fault:nonjson"] + outcomes["result fault:hang"] +
                            static_cast<long>(lost.size()));

  // Each model outage: the tasks it cost, how soon the worker asked the model
  // server again after its return (any request: a check of the model list or
  // of the model, or a model call), and how soon it was back at work (its
  // next task's model call). Only the first is bounded: the second adds a
  // next-task round trip, which a loaded machine can stretch. The same for
  // the windows of a failing model, from the model's recovery.
  std::vector<long long> chats, contacts;
  for (const auto& r : model->request_log()) {
    const long long time = r["time"].get<long long>();
    if (r["path"] == "/v1/chat/completions" && !is_model_check(r)) chats.push_back(time);
    if (r["path"] == "/v1/chat/completions" || r["path"] == "/api/tags" || r["path"] == "/v1/models") {
      contacts.push_back(time);
    }
  }
  const auto after_each_return = [&](const std::vector<long long>& times, const std::vector<long long>& events) {
    std::vector<double> ms;
    for (const long long back : events) {
      const auto next = std::ranges::lower_bound(times, back);
      if (next != times.end()) ms.push_back(static_cast<double>(*next - back));
    }
    return ms;
  };
  const auto worst_of = [](const std::vector<double>& ms) { return ms.empty() ? 0 : *std::ranges::max_element(ms); };
  const std::vector<double> resume_ms = after_each_return(chats, returns),
                            contact_ms = after_each_return(contacts, returns),
                            sick_resume_ms = after_each_return(chats, recoveries),
                            sick_contact_ms = after_each_return(contacts, recoveries);
  ASSERT_FALSE(returns.empty()) << "no model outage in the run";
  const double mean = resume_ms.empty() ? 0
                                        : std::accumulate(resume_ms.begin(), resume_ms.end(), 0.0) /
                                              static_cast<double>(resume_ms.size());
  std::printf(
      "soak: %zu model outages of %lld ms, %ld tasks answered as failed in all (%.2f per outage or window); "
      "the server asked again %.0f ms after its return at worst (checks up to 600 ms apart); "
      "back to work %.0f ms after the return on average, %.0f ms at worst\n",
      returns.size(), static_cast<long long>(kOutageLength.count()), failed,
      static_cast<double>(failed) / static_cast<double>(returns.size() + recoveries.size()), worst_of(contact_ms), mean,
      worst_of(resume_ms));
  EXPECT_EQ(resume_ms.size(), returns.size()) << "the worker did not get back to work after an outage";
  EXPECT_LT(worst_of(contact_ms), 600 + 1000) << "the model server is asked again within the longest check pause";
  ASSERT_FALSE(recoveries.empty()) << "no window of a failing model in the run";
  std::printf(
      "soak: %zu windows of a failing model of %lld ms; the model checked again %.0f ms after its recovery at "
      "worst; back to work %.0f ms after the recovery at worst\n",
      recoveries.size(), static_cast<long long>(kOutageLength.count()), worst_of(sick_contact_ms),
      worst_of(sick_resume_ms));
  EXPECT_EQ(sick_resume_ms.size(), recoveries.size()) << "the worker did not get back to work after a failing model";
  EXPECT_LT(worst_of(sick_contact_ms), 600 + 1000) << "the model is checked again within the longest check pause";
  std::printf("soak: %ld next-task and %ld result requests held unanswered; each abandoned after 1 s\n",
              outcomes["next fault:hang"], outcomes["result fault:hang"]);

  // The coordinator's outage: from the first "waiting" after it went until
  // it was back, the state never left "waiting".
  ASSERT_TRUE(coordinator_went) << "no coordinator outage in the run";
  {
    const nlohmann::json pushed = page->run("return window.__states;");
    bool held = false;
    long flips = 0;
    for (const nlohmann::json& push : pushed) {
      const long long at = push[0].get<long long>();
      if (at < coordinator_away_at || at > coordinator_back_at) continue;
      const bool waiting = push[1] == "waiting";
      if (held && !waiting) ++flips;
      held = held || waiting;
    }
    std::printf("soak: coordinator away for %lld ms (the notice delay 2000 ms): %ld state flips\n",
                static_cast<long long>(kCoordinatorOutage.count()), flips);
    EXPECT_TRUE(held) << "the worker never waited while the coordinator was away";
    EXPECT_EQ(flips, 0) << "the state left \"waiting\" while the coordinator was away";
  }

  // The page counts a task when its result request got any answer, unless
  // the answer was the failure marker.
  const long tasks_done = page->run("return testSurface.tasksDone;").get<long>();
  EXPECT_EQ(tasks_done, results_sent - results_lost - results_failed);
  EXPECT_EQ(page->run("return $('s-tasks').textContent;"), std::to_string(tasks_done));

  // The log keeps its newest 300 lines.
  EXPECT_EQ(line_count(), 300u);
  const auto all = lines();
  EXPECT_TRUE(std::ranges::any_of(all, [](const LogLine& l) { return l.text == "stopped" && l.kind == "t"; }));
}

}  // namespace
}  // namespace quiltane::test
