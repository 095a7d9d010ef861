// The control entry the native side calls for the command line and the tray
// (testSurface.control, the same function as window.__QUILTANE_CONTROL__):
// each command's answer, the pause for a while across a restart, quit with a
// task in hand, and the state the page pushes to the native side
// (app_state), against a substitute coordinator and a stub model server as
// in the worker tests. The wording of the texts and the pause's rules are in
// tests/page_logic/status.test.mjs and pause.test.mjs.
#include <mutex>
#include <regex>

#include "shell/app/product_commands.h"
#include "worker_fixture.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

const std::string kRegisterPath = "/v1/worker/register";
const std::string kNextPath = "/v1/worker/next";
const std::string kMinutesRefused = "pause takes whole minutes from 1 to 1440";

json answer(int code, const std::string& text) { return {{"code", code}, {"text", text}}; }

json push(const std::string& state, const std::string& title, bool keep, bool paused) {
  return {{"state", state}, {"title", title}, {"keep", keep ? "true" : "false"}, {"paused", paused ? "true" : "false"}};
}

// The same, as the page sends it: with the state in a few words.
json push(const std::string& state, const std::string& title, bool keep, bool paused, const std::string& doing) {
  json args = push(state, title, keep, paused);
  args["doing"] = doing;
  return args;
}

// The program's commands with an app_state of the test's own in front, which
// records each call's arguments in call order (the page's calls of one
// command are served one after another when it is serial): what the native
// side is told, from the page's start-up on.
class RecordedPushes {
 public:
  RecordedPushes() {
    using bridge::ArgKind;
    table.add({"app_state",
               {{"state", ArgKind::RequiredString},
                {"title", ArgKind::RequiredString},
                {"keep", ArgKind::RequiredString},
                {"paused", ArgKind::RequiredString}},
               bridge::Ordering::Serial,
               [this](const bridge::DecodedArgs& args) -> CommandResult {
                 std::lock_guard lock(mutex_);
                 calls_.push_back({{"state", *args[0]}, {"title", *args[1]}, {"keep", *args[2]}, {"paused", *args[3]}});
                 return nullptr;
               }});
    const bridge::CommandTable program = product_commands();
    for (const char* name :
         {"local_http", "local_admit", "secret_set", "secret_get", "autostart_get", "autostart_set", "power_state"}) {
      table.add(*program.find(name));
    }
  }

  json calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bridge::CommandTable table;

 private:
  mutable std::mutex mutex_;
  json calls_ = json::array();
};

class ControlTest : public WorkerTest {
 protected:
  json control(const json& request) { return page->run("return await testSurface.control(" + js(request) + ");"); }

  // Clicks a box as a person does, when it is not as wanted.
  void tick(const std::string& id, bool on) {
    page->run("const box = $(" + js(id) + "); if (box.checked !== " + (on ? "true" : "false") + ") box.click();");
  }

  // The status text of the pause for a while kept in local storage: its end
  // as the local time of day, 24-hour.
  std::string stored_pause_text() {
    return page
        ->run(R"JS(
      const end = new Date(Number(localStorage.getItem('qn_paused_until')));
      const two = (n) => String(n).padStart(2, '0');
      return 'Paused until ' + two(end.getHours()) + ':' + two(end.getMinutes()) + ' (you paused it)';
    )JS")
        .get<std::string>();
  }

  bool model_asked(const std::string& ask) {
    for (const auto& r : model->request_log()) {
      if (r["path"] == "/v1/chat/completions" && r["body"].get<std::string>().find(ask) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Records the page's app_state calls in window.__pushes and passes every
  // call on (the harness has no app_state command: it refuses it).
  void record_pushes() {
    page->run(R"JS(
      window.__pushes = [];
      const passOn = testSurface.invoke;
      testSurface.invoke = (cmd, args) => {
        if (cmd === 'app_state') window.__pushes.push(args);
        return passOn(cmd, args);
      };
    )JS");
  }
  json pushes() { return page->run("return window.__pushes;"); }

  // Opens the page with the program's commands and an app_state that records
  // its calls (`recorded`), and waits for the first model detection to report.
  void open_recorded_page() {
    recorded = std::make_unique<RecordedPushes>();
    HarnessOptions options;
    options.commands = &recorded->table;
    page = std::make_unique<PageHarness>(options);
    ASSERT_TRUE(wait_for_line("found ", 0, 10s)) << "the first model detection did not report";
  }

  // Outlives the page, which WorkerTest::TearDown closes first.
  std::unique_ptr<RecordedPushes> recorded;
  // Waits until the latest call's arguments are `args` (keys in any order).
  bool wait_last_push(const json& args) {
    return page->wait_until(
        "window.__pushes.length > 0 &&"
        " JSON.stringify(Object.fromEntries(Object.entries(window.__pushes.at(-1)).sort())) === " +
        js(json(args.dump())));
  }
};

// Each command's answer, in order: the state one leaves is the next one's.
TEST_F(ControlTest, CommandsAndTheirAnswers) {
  start_model();
  start_coordinator();
  open_page();

  const json stopped_status = {{"code", 0},
                               {"text", "Stopped · 0 tasks, 0 OVK this session · no answer yet"},
                               {"status",
                                {{"state", "stopped"},
                                 {"reason", "Idle. Set a model and press Start."},
                                 {"tasks", 0},
                                 {"earned", 0},
                                 {"last_answer_s", nullptr},
                                 {"endpoint", "http://127.0.0.1:11434"},
                                 {"model", "llama3.2:latest"}}}};
  struct Row {
    const char* name;
    json request;
    json answer;
  } rows[] = {
      {"status, stopped", {{"cmd", "status"}}, stopped_status},
      {"stop, stopped", {{"cmd", "stop"}}, answer(0, "Already stopped.")},
      {"resume, not paused", {{"cmd", "resume"}}, answer(0, "Not paused.")},
      {"earns, the box unticked",
       {{"cmd", "earns"}},
       {{"code", 0}, {"text", "Does not start earning by itself."}, {"earns", false}}},
      {"pause without minutes", {{"cmd", "pause"}}, answer(1, kMinutesRefused)},
      {"pause 0 minutes", {{"cmd", "pause"}, {"minutes", 0}}, answer(1, kMinutesRefused)},
      {"pause 1441 minutes", {{"cmd", "pause"}, {"minutes", "1441"}}, answer(1, kMinutesRefused)},
      {"pause 1.5 minutes", {{"cmd", "pause"}, {"minutes", 1.5}}, answer(1, kMinutesRefused)},
      {"pause, a duration unread", {{"cmd", "pause"}, {"minutes", "1h30m"}}, answer(1, kMinutesRefused)},
      {"an unknown command", {{"cmd", "bogus"}}, answer(1, "unknown command bogus")},
      {"no command", json::object(), answer(1, "unknown command undefined")},
      {"start", {{"cmd", "start"}}, answer(0, "Earning.")},
      {"start, earning", {{"cmd", "start"}}, answer(0, "Already earning.")},
      {"stop", {{"cmd", "stop"}}, answer(0, "Stopped.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(control(row.request), row.answer);
  }
  ASSERT_TRUE(wait_loop_ended());
  EXPECT_EQ(look(), idle_look());
  EXPECT_EQ(requests_to(kRegisterPath).size(), 1u) << "one start registered";
  EXPECT_TRUE(page->run("return localStorage.getItem('qn_paused_until');").is_null()) << "no refused pause is kept";

  tick("e-autorun", true);
  EXPECT_EQ(control({{"cmd", "earns"}}), json({{"code", 0}, {"text", "Starts earning by itself."}, {"earns", true}}));
  tick("e-autorun", false);

  // Earning after a restart, with a task answered: this session's task and
  // OVK (the coordinator's total holds the task of the session before too),
  // and the age of its answer.
  set_tasks(ojson::parse(R"([{"taskId":"t1","ask":"before the restart"}])"));
  EXPECT_EQ(control({{"cmd", "start"}}), answer(0, "Earning."));
  ASSERT_TRUE(wait_for_line("  answered: before the restart"));
  page->reload();
  set_tasks(ojson::parse(R"([{"taskId":"t2","ask":"after the restart"}])"));
  EXPECT_EQ(control({{"cmd", "start"}}), answer(0, "Earning."));
  ASSERT_TRUE(wait_for_line("  answered: after the restart"));
  ASSERT_TRUE(page->wait_until("$('s-earned').textContent === '0.5'"));
  json status = control({{"cmd", "status"}});
  EXPECT_EQ(status["code"], 0);
  const std::string text = status["text"];
  EXPECT_TRUE(std::regex_match(text, std::regex("Earning · 1 task, 0\\.25 OVK this session · last answer \\d+ s ago")))
      << text;
  ASSERT_TRUE(status["status"]["last_answer_s"].is_number_integer()) << status;
  EXPECT_LE(status["status"]["last_answer_s"].get<int>(), 10);
  status["status"].erase("last_answer_s");
  EXPECT_EQ(status["status"], json({{"state", "earning"},
                                    {"reason", "Earning. Waiting for tasks and running them on your model."},
                                    {"tasks", 1},
                                    {"earned", 0.25},
                                    {"endpoint", "http://127.0.0.1:11434"},
                                    {"model", "llama3.2:latest"}}));
  EXPECT_EQ(control({{"cmd", "stop"}}), answer(0, "Stopped."));
}

// With nothing to offer, start is refused with the worker's own reason, and
// a program started hidden would not earn.
TEST_F(ControlTest, StartIsRefusedWithoutAModel) {
  start_model(json::parse(R"({"models":[]})"));
  start_coordinator();
  open_page();
  tick("e-autorun", true);

  EXPECT_EQ(control({{"cmd", "start"}}), answer(1, "pick a text model first (press Detect)"));
  EXPECT_EQ(control({{"cmd", "earns"}}),
            json({{"code", 0}, {"text", "Does not start earning by itself."}, {"earns", false}}));
  EXPECT_EQ(look(), idle_look());
  EXPECT_TRUE(requests_to(kRegisterPath).empty());
}

// A pause for a while holds the worker, also after a restart in which it
// starts on its own; resume ends it, and the task waiting is answered.
TEST_F(ControlTest, PauseHoldsAcrossARestartUntilResumed) {
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"p1","ask":"after the pause"}])"));
  open_page();
  tick("e-autorun", true);

  const json paused = control({{"cmd", "pause"}, {"minutes", 90}});
  const std::string pause_text = stored_pause_text();
  EXPECT_EQ(paused, answer(0, pause_text));
  EXPECT_TRUE(std::regex_match(pause_text, std::regex(R"(Paused until \d\d:\d\d \(you paused it\))"))) << pause_text;
  const double ahead_ms =
      page->run("return Number(localStorage.getItem('qn_paused_until')) - Date.now();").get<double>();
  EXPECT_GT(ahead_ms, 90 * 60000 - 10000);
  EXPECT_LE(ahead_ms, 90 * 60000);

  page->reload();
  ASSERT_TRUE(wait_for_line("started on its own: ", 0, 15s));
  ASSERT_TRUE(page->wait_until("$('run-t').textContent === " + js(pause_text))) << look();
  EXPECT_EQ(look().dot_class, "d wait");
  const json status = control({{"cmd", "status"}});
  EXPECT_EQ(status["status"]["state"], "paused");
  EXPECT_EQ(status["status"]["reason"], pause_text);
  EXPECT_EQ(status["text"], pause_text + " · 0 tasks, 0 OVK this session · no answer yet");
  // Pauses look again every second: this spans at least one look.
  page->pump(2000ms);
  EXPECT_TRUE(requests_to(kNextPath).empty()) << "a task was asked for during the pause";
  // The native side's start in a page it reloaded after a stop keeps the pause.
  EXPECT_EQ(control({{"cmd", "start"}, {"keepPause", true}}), answer(0, "Already earning."));
  EXPECT_EQ(control({{"cmd", "status"}})["status"]["state"], "paused");

  EXPECT_EQ(control({{"cmd", "resume"}}), answer(0, "Resumed."));
  ASSERT_TRUE(wait_for_line("  answered: after the pause"));
  EXPECT_TRUE(page->run("return localStorage.getItem('qn_paused_until');").is_null());
  EXPECT_EQ(control({{"cmd", "resume"}}), answer(0, "Not paused."));
}

// Quit stops the worker and resolves once the task in hand is answered and
// its answer posted, with the log and the day's history written; a model
// that never answers holds it no longer than its limit.
TEST_F(ControlTest, QuitPostsTheAnswerInHandOrGivesUpAtItsLimit) {
  start_model(json::parse(R"({"rules":[
    {"match":{"user_contains":"slow"},"delay_ms":1500,"echo":true},
    {"match":{"user_contains":"never"},"delay_ms":60000,"echo":true}]})"));
  start_coordinator(ojson::parse(R"([{"taskId":"q1","ask":"slow answer"}])"));
  open_page();
  const std::string quit = R"JS(
    const began = performance.now();
    const answer = await testSurface.control({ cmd: 'quit' });
    return {
      answer,
      ms: performance.now() - began,
      running: testSurface.running,
      loopLive: testSurface.loopLive,
      answered: [...document.querySelectorAll('#log .l')].some((l) => l.lastElementChild.textContent === '  answered: slow answer'),
      history: JSON.parse(localStorage.getItem('qn_history') || '[]').map(([, answered, failed]) => [answered, failed]),
    };
  )JS";

  click_toggle();
  ASSERT_TRUE(pump_until([&] { return model_asked("slow answer"); }));
  json got = page->run(quit);
  EXPECT_EQ(got["answer"], answer(0, "Quitting."));
  EXPECT_EQ(got["running"], false);
  EXPECT_EQ(got["loopLive"], false);
  EXPECT_EQ(got["answered"], true) << "the answered line was written before quit resolved";
  EXPECT_EQ(got["history"], json({{1, 0}}));
  EXPECT_LT(got["ms"].get<double>(), 5000);
  ASSERT_EQ(coordinator->results().size(), 1u) << "the answer in hand was posted before quit resolved";
  EXPECT_EQ(coordinator->results()[0]["taskId"], "q1");

  // With no loop live, quit resolves at once, with the log lines that wait written.
  EXPECT_EQ(page->run(R"JS(
    testSurface.WORKER_HOOKS.log('a line that waits for its batch', 't');
    await testSurface.control({ cmd: 'quit' });
    return [...document.querySelectorAll('#log .l')].at(-1).lastElementChild.textContent;
  )JS"),
            json("a line that waits for its batch"));

  set_timing({{"quitLimit", 800}});
  set_tasks(ojson::parse(R"([{"taskId":"q2","ask":"never answered"}])"));
  click_toggle();
  ASSERT_TRUE(pump_until([&] { return model_asked("never answered"); }));
  got = page->run(quit);
  EXPECT_EQ(got["answer"], answer(0, "Quitting."));
  EXPECT_GE(got["ms"].get<double>(), 750);
  EXPECT_LT(got["ms"].get<double>(), 4000) << "not the shortened limit";
  EXPECT_EQ(got["running"], false);
  EXPECT_EQ(got["loopLive"], true) << "the task is still in hand";
  EXPECT_EQ(coordinator->results().size(), 1u);
}

// The page tells the native side the state, the tray's title, the keep box
// and the pause for a while as each changes, once per change. The harness has
// no app_state: the page takes the refusals silently.
TEST_F(ControlTest, StatePushFollowsStartPauseAndStop) {
  start_model();
  start_coordinator(ojson::parse(R"([{"taskId":"s1","ask":"one"}])"));
  open_page();
  record_pushes();

  // Told at start-up: redrawing sends nothing new.
  page->run("testSurface.drawStats(); testSurface.drawStats();");
  EXPECT_EQ(pushes(), json::array());

  EXPECT_EQ(control({{"cmd", "start"}}), answer(0, "Earning."));
  EXPECT_EQ(pushes()[0], push("earning", "Earning · 0 tasks · 0 OVK", true, false, "earning"));
  ASSERT_TRUE(wait_last_push(push("earning", "Earning · 1 task · 0.25 OVK", true, false, "earning"))) << pushes();

  // Each of these is told as it happens.
  control({{"cmd", "pause"}, {"minutes", 30}});
  const std::string reason = control({{"cmd", "status"}})["status"]["reason"];  // "Paused until 15:30 (you paused it)"
  const std::string paused = "p" + reason.substr(1);
  EXPECT_EQ(pushes().back(), push("paused", "Paused · 1 task · 0.25 OVK", true, true, paused));
  tick("e-keep", false);
  EXPECT_EQ(pushes().back(), push("paused", "Paused · 1 task · 0.25 OVK", false, true, paused));
  control({{"cmd", "stop"}});
  EXPECT_EQ(pushes().back(), push("stopped", "Stopped · 1 task · 0.25 OVK", false, true, "stopped"));
  control({{"cmd", "resume"}});
  EXPECT_EQ(pushes().back(), push("stopped", "Stopped · 1 task · 0.25 OVK", false, false, "stopped"));

  ASSERT_TRUE(wait_loop_ended());
  const std::size_t sent = pushes().size();
  page->run("testSurface.drawStats(); testSurface.drawStats();");
  const json all = pushes();
  EXPECT_EQ(all.size(), sent) << "sent again with nothing changed";
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].size(), 5u) << all[i];
    for (const auto& [key, value] : all[i].items()) {
      EXPECT_TRUE(value.is_string()) << key;
    }
    if (i > 0) {
      EXPECT_NE(all[i], all[i - 1]) << "sent twice in a row: " << all[i];
    }
  }
  for (const auto& line : lines()) {
    EXPECT_FALSE(line.text.contains("app_state")) << line;
  }
}

// The native side is told the state once at start-up, as it is then (a pause
// kept from before a restart included), and again when that pause ends,
// which starts nothing.
TEST_F(ControlTest, StateIsToldAtStartUpAndWhenAKeptPauseEnds) {
  start_model();
  start_coordinator();
  open_recorded_page();
  ASSERT_TRUE(pump_until([&] { return !recorded->calls().empty(); }));
  EXPECT_EQ(recorded->calls(), json::array({push("stopped", "Stopped · 0 tasks · 0 OVK", true, false)}));

  page->run("localStorage.setItem('qn_paused_until', String(Date.now() + 3000));");
  page->reload();
  ASSERT_TRUE(pump_until([&] { return recorded->calls().size() >= 3; }, 10s)) << recorded->calls();
  EXPECT_EQ(recorded->calls(), json::array({push("stopped", "Stopped · 0 tasks · 0 OVK", true, false),
                                            push("stopped", "Stopped · 0 tasks · 0 OVK", true, true),
                                            push("stopped", "Stopped · 0 tasks · 0 OVK", true, false)}));
  EXPECT_EQ(page->run("return [testSurface.running, localStorage.getItem('qn_paused_until')];"),
            json({false, nullptr}));
}

}  // namespace
}  // namespace quiltane::test
