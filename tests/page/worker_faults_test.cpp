// The worker left alone with faults: a model server that goes away and comes
// back, a next-task request that is never answered, a storm of refused
// tokens, a coordinator that is down or failing for a while, registrations
// that fail, image models that fail, endpoints that local_http would refuse,
// and failure texts that are far too long. The worker's schedule is the
// shipped one scaled down (kShort), so every bound below is the shipped bound
// scaled the same way.
#include <algorithm>
#include <regex>

#include "worker_fixture.h"

namespace quiltane::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kRegisterPath = "/v1/worker/register";
const std::string kNextPath = "/v1/worker/next";
const std::string kResultPath = "/v1/worker/result";
const std::string kBase = "http://127.0.0.1:11434";

// The shipped schedule (1.5 s doubling to 60 s, model checks 2 s doubling to
// 30 s, 30 s request limits) divided by kScale.
constexpr double kScale = 7.5;
constexpr double scaled(double shipped_ms) { return shipped_ms / kScale; }
const json kShort = {
    {"idlePause", 200},
    {"backoffFirst", scaled(1500)},
    {"backoffMax", scaled(60000)},
    {"backoffJitter", 0.2},
    {"modelWaitFirst", 260},
    {"modelWaitMax", scaled(30000)},
    {"coordinatorLimit", scaled(30000)},
    {"pollLimit", scaled(15000)},
};

const ojson kLoopTasks = ojson::parse(R"([{"taskId":"t","ask":"hello"}])");

std::string str(const ojson& value) { return value.get<std::string>(); }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

long count_lines(const std::vector<LogLine>& lines, const std::string& prefix, std::size_t from = 0) {
  return std::count_if(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(),
                       [&](const LogLine& l) { return l.text.starts_with(prefix); });
}

class WorkerFaults : public WorkerTest {
 protected:
  // A page with the short schedule, its text model detected.
  void open_short() {
    open_page();
    set_timing(kShort);
  }

  long tasks_done() { return page->run("return testSurface.tasksDone;").get<long>(); }

  // Waits until the page has answered more than `count` tasks.
  bool wait_answered_beyond(long count, std::chrono::milliseconds timeout = 15s) {
    return page->wait_until("testSurface.tasksDone > " + std::to_string(count), timeout);
  }

  // Requests to `path` whose t_ms lies in [from, to).
  std::vector<ojson> requests_between(const std::string& path, double from, double to) {
    std::vector<ojson> out;
    for (const ojson& r : requests_to(path)) {
      const double t = r["t_ms"].get<double>();
      if (t >= from && t < to) out.push_back(r);
    }
    return out;
  }

  // The coordinator's clock now: the time of a request that the test makes itself.
  double coordinator_now() {
    httplib::Client client("127.0.0.1", kCoordinatorPort);
    (void)client.Get("/v1/health");
    return requests_to("/v1/health").back()["t_ms"].get<double>();
  }

  std::string status_text() { return look().status; }

  // Waits until the coordinator has recorded a request to `path` after `t_ms`
  // (its clock) with the outcome `outcome` (any when empty).
  bool wait_for_request(const std::string& path, double t_ms, const std::string& outcome = "",
                        std::chrono::milliseconds timeout = 15s) {
    return pump_until(
        [&] {
          for (const ojson& r : requests_to(path)) {
            if (r["t_ms"].get<double>() > t_ms && (outcome.empty() || r["outcome"] == outcome)) return true;
          }
          return false;
        },
        timeout);
  }
};

// ---------------------------------------------------------------------------
// The local model server

// No task is taken while the model server is away or does not list the text
// model, at Start or while working. The wait shows in the status line and
// writes one line when it begins and one when the server is back; the task
// in hand when the server went away is the only one lost.
TEST_F(WorkerFaults, ModelServerAwayAtStartAndWhileWorking) {
  start_model();
  start_coordinator(kLoopTasks, "", /*loop=*/true);
  open_short();

  // At Start, a server that no longer lists the chosen model.
  ASSERT_TRUE(model->set_rules({{"models", {"another:latest"}}}).has_value());
  click_toggle();
  ASSERT_TRUE(wait_for_line("waiting for the local model server at " + kBase + ": it does not list llama3.2:latest"));
  EXPECT_EQ(look(),
            (Look{"Stop earning", true, "d wait", "Waiting for the local model server at " + kBase + "\u2026"}));
  page->pump(1s);
  EXPECT_TRUE(requests_to(kNextPath).empty()) << "a task was asked for while the model server lacked the model";
  ASSERT_TRUE(model->set_rules(json::object()).has_value());
  ASSERT_TRUE(wait_for_line("the local model server at " + kBase + " answers again"));
  ASSERT_TRUE(wait_answered_beyond(0));
  EXPECT_EQ(look(), running_look());

  // While working, the server goes away.
  const std::size_t from = line_count();
  model->go_away();
  ASSERT_TRUE(wait_for_line("waiting for the local model server at " + kBase + ": ", from));
  EXPECT_EQ(status_text(), "Waiting for the local model server at " + kBase + "\u2026");
  const std::size_t nexts_while_away = requests_to(kNextPath).size();
  const long done_while_away = tasks_done();
  page->pump(1500ms);  // several checks
  EXPECT_EQ(requests_to(kNextPath).size(), nexts_while_away) << "a task was asked for while the server was away";

  ASSERT_TRUE(model->come_back().has_value());
  const auto back = Clock::now();
  ASSERT_TRUE(wait_answered_beyond(done_while_away));
  const double resumed_ms = ms_since(back);
  EXPECT_LT(resumed_ms, scaled(30000)) << "work resumes within 30 s of the server's return (scaled)";
  EXPECT_EQ(look(), running_look());

  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
  const auto all = lines();
  EXPECT_EQ(count_lines(all, "waiting for the local model server at "), 2) << "one line per wait, not per check";
  EXPECT_EQ(count_lines(all, "the local model server at " + kBase + " answers again"), 2);
  EXPECT_EQ(count_lines(all, "  model error: "), 1);
  EXPECT_EQ(count_lines(all, "loop: "), 0);
  const ojson stats = coordinator->stats();
  EXPECT_EQ(stats["error_answers"], 1) << "only the task in hand is lost to the outage";
  EXPECT_EQ(stats["answered"], stats["handed_out"]);
}

// A model that its server still lists but that fails every chat (a server
// out of memory): after two failed tasks in a row the worker takes no task
// and checks the model itself with a one-token chat after growing pauses.
// For a failure of 60 s (scaled) at most three tasks are lost, and work
// resumes within 60 s (scaled) of the model's return.
TEST_F(WorkerFaults, ModelThatFailsWhileListed) {
  start_model();
  start_coordinator(kLoopTasks, "", /*loop=*/true);
  open_short();
  click_toggle();
  ASSERT_TRUE(wait_answered_beyond(0));

  const std::size_t from = line_count();
  const long failed_before = coordinator->stats()["error_answers"].get<long>();
  const json sick = {{"rules",
                      {{{"match", {{"path", "/v1/chat/completions"}}},
                        {"status", 500},
                        {"raw", "out of memory"},
                        {"content_type", "text/plain"}}}}};
  ASSERT_TRUE(model->set_rules(sick).has_value());
  const std::string model_at = "the model llama3.2:latest at " + kBase;
  ASSERT_TRUE(wait_for_line("waiting for " + model_at + " to answer: HTTP 500", from));
  EXPECT_EQ(look(), (Look{"Stop earning", true, "d wait", "Waiting for " + model_at + " to answer\u2026"}));
  const std::size_t nexts = requests_to(kNextPath).size();
  page->pump(std::chrono::milliseconds(static_cast<long>(scaled(60000))));
  EXPECT_EQ(requests_to(kNextPath).size(), nexts) << "a task was asked for while the model failed";

  ASSERT_TRUE(model->set_rules(json::object()).has_value());
  const auto back = Clock::now();
  const long done = tasks_done();
  ASSERT_TRUE(wait_answered_beyond(done, 20s));
  EXPECT_LT(ms_since(back), scaled(60000)) << "work resumes within 60 s of the model's return (scaled)";
  EXPECT_EQ(look(), running_look());

  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
  const auto all = lines();
  EXPECT_EQ(count_lines(all, "waiting for " + model_at, from), 1) << "one line per wait, not per check";
  EXPECT_EQ(count_lines(all, model_at + " answers again", from), 1);
  EXPECT_EQ(count_lines(all, "waiting for the local model server", from), 0) << "the server was there all along";
  EXPECT_LE(coordinator->stats()["error_answers"].get<long>() - failed_before, 3);
  // The checks were one-token chats of the worker's own.
  long checks = 0;
  for (const auto& r : model->request_log()) {
    if (r["path"] != "/v1/chat/completions") continue;
    const json body = json::parse(r["body"].get<std::string>());
    if (body["max_tokens"] == 1) {
      ++checks;
      EXPECT_EQ(body["model"], "llama3.2:latest");
    }
  }
  EXPECT_GE(checks, 2);
}

// ---------------------------------------------------------------------------
// The coordinator

// A next-task request that is never answered is abandoned at its time limit
// with a line that says so, and work goes on by itself. With no time limit to
// save it, Stop and Start lead to a working loop at once; the loop left
// behind ends without a word.
TEST_F(WorkerFaults, NextTaskRequestThatIsNeverAnswered) {
  start_model();
  start_coordinator(kLoopTasks, "", /*loop=*/true);
  open_short();
  click_toggle();
  ASSERT_TRUE(wait_answered_beyond(0));

  script({{"path", kNextPath}, {"hang", true}});
  const auto hung = Clock::now();
  const std::size_t from = line_count();
  ASSERT_TRUE(wait_for_line("loop: the coordinator did not answer within 4 s", from, 10s));
  EXPECT_GE(ms_since(hung), scaled(30000) - 100);
  ASSERT_TRUE(wait_answered_beyond(tasks_done()));
  EXPECT_LT(ms_since(hung), scaled(90000)) << "work resumes within 90 s of a hung request (scaled)";
  auto all = lines();
  const auto timed_out = std::ranges::find_if(all, [](const LogLine& l) { return l.text.starts_with("loop: "); });
  ASSERT_NE(timed_out, all.end());
  EXPECT_EQ(timed_out->kind, "er");

  // No time limit now: the loop is stuck until Stop and Start.
  set_timing({{"coordinatorLimit", 600000}});
  const std::size_t hung_before = [&] {
    std::size_t n = 0;
    for (const ojson& r : requests_to(kNextPath)) n += r["outcome"] == "script" ? 1 : 0;
    return n;
  }();
  script({{"path", kNextPath}, {"hang", true}});
  auto hung_now = [&] {
    std::size_t n = 0;
    for (const ojson& r : requests_to(kNextPath)) n += r["outcome"] == "script" ? 1 : 0;
    return n;
  };
  pump_until([&] { return hung_now() != hung_before; }, 5s);
  ASSERT_GT(hung_now(), hung_before) << "the loop did not reach the hung request";
  const long registrations = coordinator->stats()["registrations"].get<long>();
  const long stuck_at = tasks_done();
  const std::size_t restart = line_count();
  page->run("$('e-toggle').click(); $('e-toggle').click();");
  ASSERT_TRUE(wait_answered_beyond(stuck_at, 5s)) << "Stop and Start did not lead to a working loop";
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
  all = lines();
  EXPECT_EQ(count_lines(all, "loop: ", restart), 0) << "the loop left behind ended without a word";
  EXPECT_EQ(coordinator->stats()["registrations"], registrations + 1) << "the fresh loop registers";
  const ojson stats = coordinator->stats();
  EXPECT_EQ(stats["max_in_flight_worker"], 1);
  EXPECT_EQ(stats["duplicates"], 0);
  EXPECT_EQ(stats["answered"], stats["handed_out"]);
}

// A token refused after it has worked is renewed at once; a storm of refusals
// backs off, with at most 8 registrations in the storm's 30 s (scaled), all
// under the one generated name, which survives a restart. Work resumes by
// itself within 75 s of the storm's end (scaled).
TEST_F(WorkerFaults, StormOfRefusedTokens) {
  start_model();
  start_coordinator(kLoopTasks, "", /*loop=*/true);
  open_short();
  ASSERT_EQ(page->run("return $('e-id').value;"), "");
  click_toggle();
  ASSERT_TRUE(wait_answered_beyond(0));

  const double storm_ms = scaled(30000);
  const double storm_start = coordinator_now();
  set_faults("unauth=1,on=next,for-ms=" + std::to_string(static_cast<long>(storm_ms)));
  ASSERT_TRUE(page->wait_until(
      "/^The coordinator did not answer as it should\\. Asking again at .+\\.$/.test($('run-t').textContent)"
      " && $('run-d').className === 'd wait'"));
  const long done = tasks_done();
  ASSERT_TRUE(wait_answered_beyond(done, 20s));
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());

  const auto refused = [&] {
    std::vector<ojson> out;
    for (const ojson& r : requests_to(kNextPath)) {
      if (r["outcome"] == "fault:unauth") out.push_back(r);
    }
    return out;
  }();
  ASSERT_FALSE(refused.empty());
  const double first_401 = refused.front()["t_ms"].get<double>();
  const double storm_end = storm_start + storm_ms;
  const auto registrations = requests_between(kRegisterPath, first_401, storm_end);
  std::printf("storm: %zu registrations in %.0f ms of refusals (%zu refused requests)\n", registrations.size(),
              storm_end - first_401, refused.size());
  EXPECT_LE(registrations.size(), 8u);
  EXPECT_GE(registrations.size(), 3u) << "the worker stopped trying";
  ASSERT_FALSE(registrations.empty());
  EXPECT_LT(registrations.front()["t_ms"].get<double>() - first_401, scaled(1500) * 0.8)
      << "a token that had worked is renewed at once";

  const auto results_after = requests_between(kResultPath, storm_end, 1e12);
  ASSERT_FALSE(results_after.empty());
  EXPECT_LT(results_after.front()["t_ms"].get<double>() - storm_end, scaled(75000))
      << "work resumes within 75 s of the storm's end (scaled)";

  const std::string name = str(page->run("return localStorage.getItem('qn_worker-name');"));
  EXPECT_TRUE(std::regex_match(name, std::regex("worker-[0-9a-z]{5}"))) << name;
  for (const ojson& r : requests_to(kRegisterPath)) EXPECT_EQ(ojson::parse(str(r["body"]))["id"], name);
  EXPECT_GE(count_lines(lines(), "loop: the coordinator refused the token it had just issued"), 2);

  // The name survives a restart of the program; the field stays empty.
  page->reload();
  ASSERT_TRUE(page->wait_until("$('e-model').value === 'llama3.2:latest'"));
  const std::size_t before = requests_to(kRegisterPath).size();
  click_toggle();
  ASSERT_TRUE(page->wait_until("testSurface.tasksDone > 0"));
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
  const auto after = requests_to(kRegisterPath);
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(ojson::parse(str(after[before]["body"]))["id"], name);
  EXPECT_EQ(page->run("return $('e-id').value;"), "");
}

// Failures of the coordinator (status 5xx here) double the pause from the
// first up to the cap, each within ±20 %; a coordinator that goes away for a
// while is waited for the same way, and work resumes by itself within the
// pause after it is back.
TEST_F(WorkerFaults, CoordinatorFailingOrDownForAWhile) {
  start_model();
  start_coordinator(kLoopTasks, "", /*loop=*/true);
  open_short();
  set_timing({{"backoffMax", scaled(1500) * 8}});  // a cap the run reaches
  click_toggle();
  ASSERT_TRUE(wait_answered_beyond(0));

  const double window = scaled(1500) * 26;
  const double failing_from = coordinator_now();
  set_faults("error=1,on=next,for-ms=" + std::to_string(static_cast<long>(window)));
  ASSERT_TRUE(wait_for_request(kResultPath, failing_from + window, "", 20s)) << "no work after the failures";
  std::vector<double> times;
  for (const ojson& r : requests_between(kNextPath, failing_from, 1e12)) {
    if (r["outcome"] == "fault:error")
      times.push_back(r["t_ms"].get<double>());
    else if (!times.empty())
      break;
  }
  ASSERT_GE(times.size(), 5u);
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double expected = std::min(scaled(1500) * static_cast<double>(1 << (i - 1)), scaled(1500) * 8);
    const double gap = times[i] - times[i - 1];
    EXPECT_GE(gap, expected * 0.8 - 5) << "pause after failure " << i;
    EXPECT_LE(gap, expected * 1.2 + 250) << "pause after failure " << i;
  }

  // Down: every connection refused.
  std::size_t from = line_count();
  coordinator->go_away();
  ASSERT_TRUE(page->wait_until("Array.from(document.querySelectorAll('#log .l')).slice(" + std::to_string(from) +
                                   ").filter((l) => l.lastElementChild.textContent.startsWith('loop: ')).length >= 3",
                               10s));
  EXPECT_TRUE(status_text().starts_with("The coordinator did not answer as it should. Asking again at "));
  const long down_at = tasks_done();
  ASSERT_TRUE(coordinator->come_back().has_value());
  const auto back = Clock::now();
  ASSERT_TRUE(wait_answered_beyond(down_at, 15s));
  EXPECT_LT(ms_since(back), scaled(1500) * 8 * 1.2 + 1000) << "work resumes within the current pause";
  EXPECT_EQ(look(), running_look());
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
  const ojson stats = coordinator->stats();
  // The tasks the page held are the ones it asked the model about. Each was
  // answered, or its result found the coordinator gone: then the loop's
  // failure line follows the task's line. While it stops, the coordinator
  // still answers on connections it already had, so more than one task can
  // end that way.
  long held = 0;
  for (const json& r : model->request_log()) held += r["path"] == "/v1/chat/completions" ? 1 : 0;
  const auto all = lines();
  ASSERT_LT(all.size(), 300u) << "the log must hold every line of the run";
  long result_failed = 0;
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i].text.starts_with("task ") && all[i + 1].text.starts_with("loop: ")) ++result_failed;
  }
  EXPECT_EQ(held - stats["answered"].get<long>(), result_failed)
      << "a task the page held was neither answered nor reported as lost";
  EXPECT_LE(stats["handed_out"].get<long>() - held, 2) << "tasks were lost on the way to the page";
  EXPECT_EQ(stats["duplicates"], 0);
  EXPECT_EQ(stats["error_answers"], 0);
}

// A registration that fails at Start leaves the worker idle, as before. One
// that fails after a refused token is tried again after growing pauses, with
// no task asked for under the refused token meanwhile, until it succeeds.
TEST_F(WorkerFaults, RegistrationThatFails) {
  start_model();
  start_coordinator(kLoopTasks, "error=1,on=register", /*loop=*/true);
  open_short();
  click_toggle();
  ASSERT_TRUE(wait_for_line("register failed: Error: no token in the registration answer"));
  ASSERT_TRUE(wait_loop_ended());
  EXPECT_EQ(look(), idle_look());

  set_faults("");
  click_toggle();
  ASSERT_TRUE(wait_answered_beyond(0));
  const double refused_at = coordinator_now();
  set_faults("error=1,on=register,for-ms=" + std::to_string(static_cast<long>(scaled(1500) * 8)));
  script({{"path", kNextPath}, {"status", 401}, {"json", {{"error", "token expired"}}}});
  ASSERT_TRUE(wait_for_request(kRegisterPath, refused_at, "ok"));
  ASSERT_TRUE(wait_for_request(kResultPath, refused_at + scaled(1500) * 8));
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());

  std::vector<ojson> after;
  for (const ojson& r : loop_requests()) {
    if (r["t_ms"].get<double>() >= refused_at) after.push_back(r);
  }
  ASSERT_GE(after.size(), 4u);
  std::size_t i = 0;
  while (i < after.size() && after[i]["outcome"] != "script") ++i;
  ASSERT_LT(i, after.size()) << "the refused request";
  std::vector<double> failed;
  for (++i; i < after.size() && after[i]["path"] == kRegisterPath && after[i]["outcome"] == "fault:error"; ++i) {
    failed.push_back(after[i]["t_ms"].get<double>());
  }
  ASSERT_GE(failed.size(), 3u) << "registrations tried again";
  ASSERT_LT(i, after.size());
  EXPECT_EQ(after[i]["path"], kRegisterPath) << "a registration, not a task request, ends the run";
  EXPECT_EQ(after[i]["outcome"], "ok");
  // The pauses double, spread by a fifth either way; the times are the
  // coordinator's, at which a loaded machine can record one request late,
  // lengthening one gap and shortening the next. So: the last pause is well
  // over the first, and no pause falls far below the one before it.
  const double first_gap = failed[1] - failed[0], last_gap = failed.back() - failed[failed.size() - 2];
  EXPECT_GT(last_gap, first_gap * 1.2) << "pauses grow";
  for (std::size_t k = 2; k < failed.size(); ++k) {
    EXPECT_GT(failed[k] - failed[k - 1], (failed[k - 1] - failed[k - 2]) * 0.7) << "pauses do not shrink";
  }
  EXPECT_GE(count_lines(lines(), "loop: Error: no token in the registration answer"), 3);
}

// ---------------------------------------------------------------------------
// What the worker offers

// The hint under an endpoint field and the "image-gen" capability follow the
// native side's admission rule, as local_http applies it.
TEST_F(WorkerFaults, EndpointsThatLocalHttpWouldRefuse) {
  start_model();
  start_coordinator();
  open_page();
  const std::string hint = "only plain http:// addresses on this computer: 127.0.0.1, localhost, [::1], 0.0.0.0";
  struct Row {
    const char* field;
    std::string value;
    bool refused;
    bool image_gen;  // offered, for rows of the image endpoint
  } rows[] = {
      {"e-imgbase", "", false, false},
      {"e-imgbase", "http://127.0.0.1:11434/v1", false, true},
      {"e-imgbase", "https://127.0.0.1:11434/v1", true, false},
      {"e-imgbase", "http://192.168.1.5:8080", true, false},
      {"e-imgbase", "http://localhost./", true, false},
      {"e-imgbase", " HTTP://LOCALHOST:11434/ ", false, true},
      {"e-imgbase", "http://[::1]:9000", false, true},
      {"e-base", "http://192.168.1.5:11434", true, false},
      {"e-base", "", true, false},
      {"e-base", "http://localhost:11434", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.field) + " = " + row.value);
    set_field(row.field, row.value);
    const std::string id = js(row.field);
    ASSERT_TRUE(page->wait_until("testSurface.admission[" + id + "] && testSurface.admission[" + id +
                                 "].url === testSurface.ENDPOINT_URLS[" + id + "]() && testSurface.admission[" + id +
                                 "].verdict !== undefined"));
    const json shown =
        page->run("const h = $(" + js(std::string(row.field) + "-why") + "); return [h.hidden, h.textContent];");
    EXPECT_EQ(shown, json::array({!row.refused, row.refused ? hint : ""}));
    if (std::string(row.field) == "e-imgbase") {
      EXPECT_EQ(page->run("return $('e-caps').children[2].classList.contains('on');"), row.image_gen);
    }
  }

  set_field("e-imgbase", "https://127.0.0.1:11434/v1");
  set_field("e-id", "refused-images");
  click_toggle();
  ASSERT_TRUE(wait_for_line("registered as refused-images [text]"));
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());
  EXPECT_EQ(ojson::parse(str(requests_to(kRegisterPath).back()["body"]))["capabilities"], ojson::array({"text"}));
}

// An image model that fails while the local model server is there makes the
// worker stop offering that kind of task, so the coordinator hands out no
// more of them, and text work goes on. Fixing the setting brings it back.
TEST_F(WorkerFaults, FailingImageModelRestsItsCapability) {
  struct Case {
    const char* name;
    std::string capability;
    std::string vision, imgbase, fixed_imgbase;
    json rules;
    std::string rest_line;
  } cases[] = {
      {"vision model", "image", "llava:7b", "", "",
       json::parse(R"({"rules":[{"match":{"has_image":true},"status":500,"raw":"image input is not supported",
                                 "content_type":"text/plain"}]})"),
       "not taking image tasks for 10 min: the vision model failed"},
      {"image endpoint", "image-gen", "", "http://127.0.0.1:9", kBase, json::object(),
       "not taking image creation tasks for 10 min: the image endpoint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page.reset();
    coordinator.reset();
    model.reset();
    start_model(c.rules);
    const std::string modality = c.capability;
    // Image tasks carry their image inline; image creation ignores it.
    start_coordinator(ojson::parse(R"([{"taskId":"first","modality":")" + modality +
                                   R"(","input":"data:image/png;base64,AAAA"},{"taskId":"text-1","ask":"a"},
                                       {"taskId":"second","modality":")" +
                                   modality +
                                   R"(","input":"data:image/png;base64,AAAA"},{"taskId":"text-2","ask":"b"}])"));
    open_short();
    set_timing({{"capabilityRest", 600000}});
    set_field("e-vision", c.vision);
    set_field("e-imgbase", c.imgbase);
    click_toggle();
    ASSERT_TRUE(wait_for_line("  answered: b"));
    auto all = lines();
    EXPECT_EQ(count_lines(all, c.rest_line), 1);
    const auto registrations = requests_to(kRegisterPath);
    ASSERT_EQ(registrations.size(), 2u);
    const ojson offered = ojson::parse(str(registrations[0]["body"]))["capabilities"];
    EXPECT_EQ(offered, ojson::array({"text", c.capability}));
    EXPECT_EQ(ojson::parse(str(registrations[1]["body"]))["capabilities"], ojson::array({"text"}));
    EXPECT_EQ(coordinator->stats()["remaining_tasks"], 1) << "the second " << modality << " task waits";
    EXPECT_EQ(page->run("return Array.from($('e-caps').children).filter((c) => c.classList.contains('on')).length;"),
              1);

    // The user mends the setting: the capability is offered again at once.
    if (c.capability == "image") {
      ASSERT_TRUE(model->set_rules(json::object()).has_value());
      set_field("e-vision", c.vision);
    } else {
      set_field("e-imgbase", c.fixed_imgbase);
    }
    ASSERT_TRUE(wait_for_line("  answered: ", all.size()));
    click_toggle();
    ASSERT_TRUE(wait_loop_ended());
    const ojson stats = coordinator->stats();
    EXPECT_EQ(stats["handed_out"], 4);
    EXPECT_EQ(stats["error_answers"], 1) << "only the first " << modality << " task failed";
    all = lines();
    EXPECT_EQ(count_lines(all, "waiting for the local model server"), 0);
  }
}

// A failure's text in the log is one line of at most 300 characters, however
// long the model server's error body.
TEST_F(WorkerFaults, FailureTextsAreOneShortLine) {
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "line of an error page\n";
  const json failing = {{"status", 500}, {"raw", huge}, {"content_type", "text/plain"}};
  const auto rule = [&](const json& match, int times) {
    json r = failing;
    r["match"] = match;
    if (times > 0) r["times"] = times;
    return r;
  };
  // The first detection fails on both lists; then a task fails.
  start_model(
      {{"rules",
        {rule({{"path", "/api/tags"}}, 1), rule({{"path", "/v1/models"}}, 1), rule({{"user_contains", "huge"}}, 0)}}});
  start_coordinator(ojson::parse(R"([{"taskId":"h","ask":"huge"}])"));
  open_page();
  set_timing(kShort);
  page->run("$('e-model').replaceChildren(new Option('llama3.2:latest', 'llama3.2:latest'));");
  click_toggle();
  ASSERT_TRUE(wait_for_line("  model error: "));
  click_toggle();
  ASSERT_TRUE(wait_loop_ended());

  struct Row {
    std::string prefix;
    std::size_t around;  // characters of the line besides the failure's text
  } rows[] = {
      {"could not reach a local model at ", std::string("could not reach a local model at ").size() + kBase.size() + 3},
      {"  model error: ", std::string("  model error: ").size()},
  };
  const auto all = lines();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    const auto found = std::ranges::find_if(all, [&](const LogLine& l) { return l.text.starts_with(row.prefix); });
    ASSERT_NE(found, all.end());
    EXPECT_EQ(found->text.find('\n'), std::string::npos);
    EXPECT_NE(found->text.find("HTTP 500 line of an error page line of an error page"), std::string::npos)
        << found->text.substr(0, 120);
    const std::size_t length = page->run("return Array.from(" + js(found->text) + ").length;").get<std::size_t>();
    EXPECT_EQ(length, row.around + 300) << "cut to 300 characters";
    EXPECT_NE(found->text.find("\u2026"), std::string::npos) << "the cut is marked";
  }
}

}  // namespace
}  // namespace quiltane::test
