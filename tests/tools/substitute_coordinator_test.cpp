// The substitute coordinator over real loopback sockets: the worker
// protocol, access for the page's origin, the task queue and its modalities,
// the records it keeps, scripted answers, injected faults and outages.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "substitute_coordinator.h"
#include "tool_test_support.h"

namespace quiltane::tools {
namespace {

using testing::TempDir;

// Registers for text and image, so this worker may take all three sample tasks. Tests compare this
// exact string with the recorded request body, so a change in spacing or key order shows up in the
// record as well.
const std::string kRegistration =
    R"({"id":"worker-ab12c","standing":0.8,"stake":150,"miner":false,"capabilities":["text","image"]})";

// The first two entries differ only in the type of their id, number 7 against string "7", so a
// lookup that turned ids into text would confuse them. Tests also compare served bodies with
// dump() of these entries, which makes key order part of the expectation.
ojson sample_tasks() {
  return ojson::parse(R"([
    {"taskId":7,"modality":"text","ask":"Say hi"},
    {"taskId":"7","modality":"text","ask":"Pick one","labels":["a","b"]},
    {"taskId":"t-3","modality":"image","input":"data:image/png;base64,AAAA"}
  ])");
}

// Options not set here keep their defaults, and tests lean on them: the first test sets no reward
// and expects 0.25 for one accepted answer.
CoordinatorOptions options_with(ojson tasks, std::string faults = "") {
  CoordinatorOptions options;
  options.tasks = std::move(tasks);
  options.faults = std::move(faults);
  return options;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave the function with a bare return. Some tests call
  // this more than once; the client is rebuilt each time because the port is known only from the
  // start that just succeeded.
  void start(CoordinatorOptions options) {
    coordinator_ = std::make_unique<SubstituteCoordinator>(std::move(options));
    auto port = coordinator_->start();
    ASSERT_TRUE(port.has_value()) << port.error();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    client_->set_read_timeout(std::chrono::seconds(10));
  }

  // Returns the token that later calls must present, or an empty string when no answer came or the
  // answer holds no token. It uses EXPECT because a function that returns a value cannot use
  // ASSERT. The body is a parameter so that tests can register other ids and capabilities.
  std::string register_worker(const std::string& body = kRegistration) {
    auto res = client_->Post("/v1/worker/register", body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << res->body;
    return ojson::parse(res->body).value("token", "");
  }

  // The token goes into the query unescaped, so this relies on tokens made of characters that need
  // no URL encoding. A result that tests false means that no HTTP answer arrived, as with a
  // dropped or refused connection.
  httplib::Result next(const std::string& token) { return client_->Get("/v1/worker/next?token=" + token); }

  // The id is taken as JSON, not as a string, so that 7 and "7" each travel in their own type and
  // the coordinator has to tell them apart.
  httplib::Result post_result(const std::string& token, const ojson& task_id, const std::string& answer) {
    const ojson body = {{"token", token}, {"taskId", task_id}, {"answer", answer}};
    return client_->Post("/v1/worker/result", body.dump(), "application/json");
  }

  // Reads one of the coordinator's own /_coord/ pages. These reads do not appear in the request
  // record, so a test can look at the record or the counters without shifting the counts it
  // checks.
  ojson control(const std::string& path) {
    auto res = client_->Get(path);
    EXPECT_TRUE(res);
    return res ? ojson::parse(res->body) : ojson();
  }

  // Declared before the client, so it is destroyed after it: members go in reverse order, and the
  // client closes its connection while the coordinator still exists.
  std::unique_ptr<SubstituteCoordinator> coordinator_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(CoordinatorTest, RegisterFetchAnswerAndEarn) {
  TempDir dir;
  CoordinatorOptions options = options_with(sample_tasks());
  options.results_file = (dir / "results.jsonl").string();
  options.requests_file = (dir / "requests.jsonl").string();
  start(options);

  auto reg = client_->Post("/v1/worker/register", kRegistration, "application/json");
  ASSERT_TRUE(reg);
  const ojson registration = ojson::parse(reg->body);
  EXPECT_EQ(registration["id"], "worker-ab12c");
  const std::string token = registration["token"];
  ASSERT_FALSE(token.empty());

  auto task = next(token);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, 200);
  EXPECT_EQ(task->body, R"({"taskId":7,"modality":"text","ask":"Say hi"})")
      << "the record goes out as written in the task list";

  auto result = post_result(token, 7, "hi");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, R"({"ok":true})");
  // Task "7" is still in the queue at this point. The answer is stored with status unknown-task
  // rather than discarded, which is why the results file holds two lines below.
  ASSERT_TRUE(post_result(token, "7", "__error__"));  // not handed out yet: unknown task

  // One accepted answer at the default reward makes 0.25; the answer to the task not yet handed
  // out adds nothing.
  auto earned = client_->Get("/v1/worker/earnings?token=" + token);
  ASSERT_TRUE(earned);
  EXPECT_EQ(earned->body, R"({"earned":0.25})");

  auto health = client_->Get("/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"workers":1})");

  // The coordinator is still running here, so result lines must reach the file as answers arrive
  // and not only at shutdown.
  const auto results = testing::read_json_lines(dir / "results.jsonl");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["token"], token);
  EXPECT_EQ(results[0]["taskId"], 7) << "the number stays a number";
  EXPECT_EQ(results[0]["answer"], "hi");
  EXPECT_EQ(results[0]["worker"], "worker-ab12c");
  EXPECT_EQ(results[0]["status"], "accepted");
  EXPECT_EQ(results[1]["taskId"], "7") << "the string stays a string";
  EXPECT_EQ(results[1]["status"], "unknown-task");

  // The request record shows the exact bodies and queries, in order.
  const ojson requests = control("/_coord/requests");
  // The recorded path leaves out the query, which has a field of its own. The list ends at the
  // health request, since the control read that fetches it is not recorded.
  std::vector<std::string> paths;
  for (const auto& r : requests) paths.push_back(r["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/worker/register", "/v1/worker/next", "/v1/worker/result",
                                             "/v1/worker/result", "/v1/worker/earnings", "/v1/health"}));
  EXPECT_EQ(requests[0]["body"], kRegistration);
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[1]["query"], "token=" + token);
  EXPECT_EQ(requests[1]["method"], "GET");
  // Sequence numbers rise by exactly one, so a lost record would show as a gap. Times need only
  // not go backwards, because two requests can fall on the same reading.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["seq"], requests[i - 1]["seq"].get<long long>() + 1);
    EXPECT_GE(requests[i]["t_ms"].get<double>(), requests[i - 1]["t_ms"].get<double>());
  }
  const auto request_lines = testing::read_json_lines(dir / "requests.jsonl");
  ASSERT_EQ(request_lines.size(), requests.size());
  EXPECT_EQ(request_lines[0]["body"], kRegistration);
}

TEST_F(CoordinatorTest, UnknownTokensAreRefusedWith401) {
  start(options_with(sample_tasks()));
  register_worker();
  // One worker is registered beforehand, so these refusals come from the token given and not from
  // an empty worker table. The requests send no Origin header, yet the answers still carry the
  // grant; without it a browser would hide the 401 from the page's script.
  const struct {
    const char* name;
    std::string method, path, body;
  } cases[] = {
      {"next without token", "GET", "/v1/worker/next", ""},
      {"next with unknown token", "GET", "/v1/worker/next?token=nope", ""},
      {"earnings with unknown token", "GET", "/v1/worker/earnings?token=nope", ""},
      {"result with unknown token", "POST", "/v1/worker/result", R"({"token":"nope","taskId":7,"answer":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.method == "GET" ? client_->Get(c.path) : client_->Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "quiltane://localhost");
  }
  EXPECT_EQ(control("/_coord/stats")["handed_out"], 0) << "a refused request takes no task";
}

TEST_F(CoordinatorTest, EveryAnswerGrantsThePageOrigin) {
  start(options_with(sample_tasks()));
  const std::string token = register_worker();
  const httplib::Headers origin = {{"Origin", "quiltane://localhost"}};
  // Order matters: the "next" case hands out task 7, so the "result" case answers a task that is
  // in flight. The last two cases cover refusals, which need the grant as much as successes do if
  // the page is to read their status.
  const struct {
    const char* name;
    std::string method, path, body;
    int status;
  } cases[] = {
      {"health", "GET", "/v1/health", "", 200},
      {"register", "POST", "/v1/worker/register", kRegistration, 200},
      {"next", "GET", "/v1/worker/next?token=" + token, "", 200},
      {"result", "POST", "/v1/worker/result", R"({"token":")" + token + R"(","taskId":7,"answer":"x"})", 200},
      {"earnings", "GET", "/v1/worker/earnings?token=" + token, "", 200},
      {"refusal", "GET", "/v1/worker/next?token=bad", "", 401},
      {"bad registration", "POST", "/v1/worker/register", "not json", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res =
        c.method == "GET" ? client_->Get(c.path, origin) : client_->Post(c.path, origin, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "quiltane://localhost");
  }

  // A browser sends a preflight OPTIONS request before a cross-origin POST with a JSON content
  // type, and does not send the POST unless the answer allows the origin and the Content-Type
  // header. Both POST endpoints therefore need this answer.
  for (const std::string path : {"/v1/worker/register", "/v1/worker/result"}) {
    SCOPED_TRACE(path);
    const httplib::Headers preflight = {{"Origin", "quiltane://localhost"},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Headers", "content-type"}};
    auto res = client_->Options(path, preflight);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "quiltane://localhost");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
  }
  // Preflights enter the request record too, marked by their outcome, so a test that counts
  // requests from a real page has to allow for them.
  const ojson requests = control("/_coord/requests");
  EXPECT_EQ(requests.back()["method"], "OPTIONS");
  EXPECT_EQ(requests.back()["outcome"], "preflight");
}

TEST_F(CoordinatorTest, TasksGoOutInOrderOnceThenNull) {
  start(options_with(sample_tasks()));
  const std::string token = register_worker();
  std::vector<std::string> bodies;
  // Five requests against three tasks: the two extra ones show that an empty queue answers null
  // again and again, without an error or a repeated task.
  for (int i = 0; i < 5; ++i) {
    auto res = next(token);
    ASSERT_TRUE(res);
    bodies.push_back(res->body);
  }
  const ojson tasks = sample_tasks();
  EXPECT_EQ(bodies[0], tasks[0].dump());
  EXPECT_EQ(bodies[1], tasks[1].dump());
  EXPECT_EQ(bodies[2], tasks[2].dump());
  EXPECT_EQ(bodies[3], "null");
  EXPECT_EQ(bodies[4], "null");

  // A new queue replaces the old; entries that are no task go out as they are.
  auto replaced = client_->Post("/_coord/tasks", R"([{},{"taskId":0},{"taskId":""},{"taskId":9}])", "application/json");
  ASSERT_TRUE(replaced);
  std::vector<std::string> after;
  // Four entries and five requests, so the closing null proves that the odd entries were used up.
  // Only the entry with id 9 raises the handed-out count; an entry with no id, 0 or an empty
  // string is served but not counted as a task.
  for (int i = 0; i < 5; ++i) after.push_back(next(token)->body);
  EXPECT_EQ(after, (std::vector<std::string>{"{}", R"({"taskId":0})", R"({"taskId":""})", R"({"taskId":9})", "null"}));
  EXPECT_EQ(control("/_coord/stats")["handed_out"], 4) << "3 tasks, then the one with id 9";
}

// Each new cycle derives its ids from the originals, keeping their type: in cycle n a number gains
// n times 1000000 and a string gains "~n". So 7 becomes 1000007 and then 2000007, while "a"
// becomes "a~1" and then "a~2", and handouts from different cycles stay distinguishable.
TEST_F(CoordinatorTest, LoopGivesFreshTaskIds) {
  CoordinatorOptions options = options_with(ojson::parse(R"([{"taskId":7},{"taskId":"a"}])"));
  options.loop = true;
  start(options);
  const std::string token = register_worker();
  std::vector<ojson> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(ojson::parse(next(token)->body)["taskId"]);
  EXPECT_EQ(ids, (std::vector<ojson>{7, "a", 1000007, "a~1", 2000007, "a~2"}));
}

// A worker gets the tasks of the modalities it registered for; the others
// wait in the list for a worker that can take them.
TEST_F(CoordinatorTest, TasksGoOnlyToWorkersThatRegisteredForThem) {
  // Each entry tests one matching rule: two image kinds, plain text, a bare null, a capitalised
  // "Image" that must not match "image", and a task with no modality at all.
  const ojson tasks = ojson::parse(R"([
    {"taskId":"see","modality":"image"},
    {"taskId":"say","modality":"text"},
    {"taskId":"draw","modality":"image-gen"},
    null,
    {"taskId":"Image","modality":"Image"},
    {"taskId":"plain"}
  ])");
  // A null argument leaves the capabilities key out altogether, which stands for a worker that
  // sends no list. A braced list such as {"text"} becomes a JSON array.
  const auto registration = [](const std::string& id, const ojson& capabilities) {
    ojson body = {{"id", id}, {"standing", 0.8}, {"stake", 150}, {"miner", false}};
    if (!capabilities.is_null()) body["capabilities"] = capabilities;
    return body.dump();
  };
  // Puts anything that is not an object into the list as it came. A null can therefore be either
  // the list's own null entry or the answer for "nothing for you", and the position in the
  // expected list tells which.
  const auto ids = [&](const std::string& token, int count) {
    std::vector<ojson> out;
    for (int i = 0; i < count; ++i) {
      const ojson answer = ojson::parse(next(token)->body);
      out.push_back(answer.is_object() ? answer["taskId"] : answer);
    }
    return out;
  };

  start(options_with(tasks));
  const std::string text = register_worker(registration("texter", {"text"}));
  // The text worker passes over "see" and "draw", which stay queued. The null in second place is
  // the list's own entry, which is handed out like a text task.
  EXPECT_EQ(ids(text, 4), (std::vector<ojson>{"say", nullptr, "Image", "plain"}))
      << "a modality other than image and image-gen, or none, is text";
  EXPECT_EQ(ids(text, 1), (std::vector<ojson>{nullptr}));
  // What remains is "see" and "draw". The following registrations work through this remainder in
  // turn, so their order matters: the image worker takes "see", the worker without a list gets
  // nothing although "draw" is waiting, and the last one takes "draw".
  EXPECT_EQ(control("/_coord/tasks").size(), 2u);
  const std::string images = register_worker(registration("seer", {"text", "image"}));
  EXPECT_EQ(ids(images, 2), (std::vector<ojson>{"see", nullptr}));
  const std::string unlisted = register_worker(registration("old-worker", nullptr));
  EXPECT_EQ(ids(unlisted, 1), (std::vector<ojson>{nullptr})) << "no capability list: text alone";
  const std::string painter = register_worker(registration("painter", {"image-gen"}));
  EXPECT_EQ(ids(painter, 1), (std::vector<ojson>{"draw"}));
  EXPECT_EQ(control("/_coord/stats")["remaining_tasks"], 0);

  // A looping list starts over when it holds nothing more for the worker.
  CoordinatorOptions looping = options_with(tasks);
  looping.loop = true;
  // Drops the coordinator used so far, so that the next part begins with a full list and no
  // registered workers.
  coordinator_.reset();
  start(looping);
  const std::string looper = register_worker(registration("looper", {"text"}));
  // The first four answers use up what a text worker can take. The fifth request finds only "see"
  // and "draw" left, so the list starts over and the worker gets "say~1".
  EXPECT_EQ(ids(looper, 5), (std::vector<ojson>{"say", nullptr, "Image", "plain", "say~1"}));
  // The new cycle has six entries and one is out, which leaves five. Had the two leftovers been
  // kept, there would be seven.
  EXPECT_EQ(control("/_coord/tasks").size(), 5u) << "the earlier cycle's leftovers are dropped";

  // Every task to every worker, in order, when asked to.
  CoordinatorOptions any = options_with(tasks);
  any.any_modality = true;
  coordinator_.reset();
  start(any);
  const std::string anyone = register_worker(registration("texter", {"text"}));
  EXPECT_EQ(ids(anyone, 3), (std::vector<ojson>{"see", "say", "draw"}));
}

TEST_F(CoordinatorTest, EarningsFollowAcceptedAnswersOnly) {
  CoordinatorOptions options = options_with(ojson::parse(R"([{"taskId":1},{"taskId":2},{"taskId":3}])"));
  options.reward = 0.5;
  start(options);
  const std::string first = register_worker();
  // All three tasks are fetched before any is answered, which is what brings max_in_flight to 3.
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(next(first));
  ASSERT_TRUE(post_result(first, 1, "ok"));
  ASSERT_TRUE(post_result(first, 1, "again"));      // duplicate: no reward
  ASSERT_TRUE(post_result(first, 2, "__error__"));  // failure marker: no reward
  // A second registration under the same id keeps the worker's earnings.
  const std::string second = register_worker();
  ASSERT_TRUE(post_result(second, 3, "late"));
  // Tasks 1 and 3 earn 0.5 each, making 1.0. Both tokens report the same sum because earnings
  // belong to the worker id, not to the token that delivered the answer.
  EXPECT_EQ(client_->Get("/v1/worker/earnings?token=" + first)->body, R"({"earned":1.0})");
  EXPECT_EQ(client_->Get("/v1/worker/earnings?token=" + second)->body, R"({"earned":1.0})");

  const ojson stats = control("/_coord/stats");
  EXPECT_EQ(stats["handed_out"], 3);
  // Counts tasks answered, not posts received: four results were sent, but the repeat for task 1
  // goes to duplicates instead. The failure marker does count as an answer.
  EXPECT_EQ(stats["answered"], 3);
  EXPECT_EQ(stats["duplicates"], 1);
  EXPECT_EQ(stats["error_answers"], 1);
  // Task 3 was handed out under the first token and answered under the second. That is counted
  // here but still accepted and paid.
  EXPECT_EQ(stats["token_mismatches"], 1);
  EXPECT_EQ(stats["max_in_flight"], 3);
  EXPECT_EQ(stats["registrations"], 2);
}

// The script is what gets posted to the coordinator; the remaining fields are what the very next
// task request should receive.
struct ScriptCase {
  const char* name;
  ojson script;
  int status;
  std::string body;
  std::string content_type;
};

TEST_F(CoordinatorTest, ScriptedAnswersComeFirstThenNormalService) {
  start(options_with(sample_tasks()));
  const std::string token = register_worker();
  // The cases also pin the defaults: status is 200 when left out, a body is text/plain, a "json"
  // value is application/json, and the last case expects application/json for a body that holds
  // JSON text without a stated type.
  const std::vector<ScriptCase> cases = {
      {"401 once", {{"path", "/v1/worker/next"}, {"status", 401}, {"body", "go away"}}, 401, "go away", "text/plain"},
      {"empty body", {{"path", "/v1/worker/next"}, {"body", ""}}, 200, "", "text/plain"},
      {"html page",
       {{"path", "/v1/worker/next"},
        {"status", 502},
        {"body", "<html><body>Bad Gateway</body></html>"},
        {"content_type", "text/html"}},
       502,
       "<html><body>Bad Gateway</body></html>",
       "text/html"},
      {"JSON value",
       {{"path", "/v1/worker/next"}, {"json", {{"taskId", nullptr}}}},
       200,
       R"({"taskId":null})",
       "application/json"},
      {"error with JSON body",
       {{"path", "/v1/worker/next"}, {"status", 500}, {"body", R"({"error":"busy"})"}},
       500,
       R"({"error":"busy"})",
       "application/json"},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = client_->Post("/_coord/script", c.script.dump(), "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    auto res = next(token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "quiltane://localhost");
  }
  EXPECT_EQ(next(token)->body, sample_tasks()[0].dump()) << "scripts are spent, tasks untouched";

  // Several at once, a health answer among them, and a dropped connection.
  auto set =
      client_->Post("/_coord/script",
                    R"([{"path":"/v1/health","json":{"workers":42},"times":2},{"path":"/v1/worker/next","drop":true}])",
                    "application/json");
  ASSERT_TRUE(set);
  // Scripts are matched by path: these health requests use up the two scripted answers and leave
  // the drop for the task endpoint in place. The third one reaches the real count of one worker.
  EXPECT_EQ(client_->Get("/v1/health")->body, R"({"workers":42})");
  EXPECT_EQ(client_->Get("/v1/health")->body, R"({"workers":42})");
  EXPECT_EQ(client_->Get("/v1/health")->body, R"({"workers":1})");
  EXPECT_FALSE(next(token)) << "the connection closes without an answer";
  // Gets the second sample task, not the third: the first went out before this script was set, and
  // the dropped request took nothing from the queue.
  EXPECT_EQ(next(token)->body, sample_tasks()[1].dump());
}

// In statuses, a negative number means an HTML page sent with that status, so -200 is a 200 answer
// whose body is not JSON.
struct FaultCase {
  const char* name;
  std::string spec;
  std::vector<int> statuses;  // of successive next-task requests; 0: no answer
};

TEST_F(CoordinatorTest, FaultSwitchesShapeTheAnswers) {
  const ojson many = ojson::parse(R"([{"taskId":1},{"taskId":2},{"taskId":3},{"taskId":4},
                                      {"taskId":5},{"taskId":6},{"taskId":7},{"taskId":8}])");
  // The "every" counts depend on which requests a fault applies to. With error-every=2 and no
  // "on", registration is the first request, so the first task request is the second and fails.
  // With unauth-every=3 the third task request fails, so registration is not counted there.
  const std::vector<FaultCase> cases = {
      {"no faults", "", {200, 200, 200, 200}},
      {"401 every third", "unauth-every=3", {200, 200, 401, 200, 200, 401}},
      {"500 every other", "error-every=2,on=next", {200, 500, 200, 500}},
      {"the registration counts too", "error-every=2", {500, 200, 500, 200}},
      {"HTML every other", "nonjson-every=2,on=next", {200, -200, 200, -200}},
      {"drop every other", "drop-every=2,on=next", {200, 0, 200, 0}},
      {"drop all", "drop=1,on=next", {0, 0}},
      {"only on results", "error=1,on=result", {200, 200}},
      {"drop wins over error", "drop-every=2,error-every=2,on=next", {200, 0, 200, 0}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a coordinator of its own, so the fault counters and the handed-out count
    // start from zero.
    start(options_with(many, c.spec));
    const std::string token = register_worker();
    std::vector<int> statuses;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      auto res = next(token);
      int status = res ? res->status : 0;
      if (res && res->get_header_value("Content-Type") == "text/html") status = -status;
      statuses.push_back(status);
    }
    EXPECT_EQ(statuses, c.statuses);
    int answered = 0;
    // Only plain 200 answers count. HTML pages were recorded as -200 and are left out, since the
    // page replaced the task and the task stayed in the queue.
    for (int s : c.statuses) answered += s == 200 ? 1 : 0;
    EXPECT_EQ(control("/_coord/stats")["handed_out"], answered) << "a task goes out only with a normal answer";
    coordinator_.reset();
  }
}

TEST_F(CoordinatorTest, RandomFaultsFollowTheSeed) {
  ojson many = ojson::array();
  for (int i = 1; i <= 40; ++i) many.push_back({{"taskId", i}});
  // Runs the same requests on a fresh coordinator, so the seed is the only thing that differs
  // between runs. The fault is limited to task requests because register_worker expects a 200.
  const auto run = [&](std::uint64_t seed) {
    CoordinatorOptions options = options_with(many, "error=0.5,on=next");
    options.seed = seed;
    start(options);
    const std::string token = register_worker();
    std::vector<int> statuses;
    for (int i = 0; i < 30; ++i) statuses.push_back(next(token)->status);
    coordinator_.reset();
    return statuses;
  };
  const auto first = run(11);
  EXPECT_EQ(run(11), first);
  EXPECT_NE(run(12), first);
  // Both outcomes must occur; otherwise equal runs could simply mean that the fault fires on all
  // requests or on none.
  EXPECT_NE(std::count(first.begin(), first.end(), 500), 0);
  EXPECT_NE(std::count(first.begin(), first.end(), 200), 0);
}

TEST_F(CoordinatorTest, SlowFaultDelaysTheAnswer) {
  // slow-every=1 delays each task request by 250 ms. Limiting it to "next" leaves registration
  // undelayed, and the request still ends in a normal answer.
  start(options_with(sample_tasks(), "slow-every=1,slow-ms=250,on=next"));
  const std::string token = register_worker();
  const auto before = std::chrono::steady_clock::now();
  auto res = next(token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
  EXPECT_EQ(control("/_coord/requests").back()["delay_ms"], 250);
}

// A hung request gets no answer; the coordinator lets it go when the client
// gives up, so hung requests never use up its threads.
TEST_F(CoordinatorTest, HangFaultHoldsTheRequestUntilTheClientGivesUp) {
  start(options_with(sample_tasks(), "hang-every=2,on=next"));
  const std::string token = register_worker();
  httplib::Client impatient("127.0.0.1", coordinator_->port());
  // Each hung request costs the test this long, so the 12 hung ones among 24 take about 2.4
  // seconds in all.
  impatient.set_read_timeout(std::chrono::milliseconds(200));
  std::vector<int> statuses;
  // More hung requests than the server has threads.
  for (int i = 0; i < 24; ++i) {
    auto res = impatient.Get("/v1/worker/next?token=" + token);
    statuses.push_back(res ? res->status : 0);
  }
  // The even positions are answered with 200 even after the three tasks have run out, because null
  // is a normal answer too. Of the 12 answered requests, only the first three carry a task.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], i % 2 == 0 ? 200 : 0) << "request " << i;
  }
  const ojson requests = control("/_coord/requests");
  // Record 0 is the registration and record 1 the first task request, so record 2 is the first one
  // that hung.
  EXPECT_EQ(requests[2]["outcome"], "fault:hang");
  EXPECT_EQ(control("/_coord/stats")["handed_out"], 3) << "a hung request hands out nothing";

  // Going away lets a held request go at once.
  ASSERT_EQ(next(token)->status, 200);
  // The loop made 24 task requests and the one just above was the 25th, so this is the 26th and
  // hangs. It runs on another thread because the call returns only once the connection ends.
  auto held = std::async(std::launch::async, [&] {
    httplib::Client patient("127.0.0.1", coordinator_->port());  // a client of its own: calls on one client queue
    return static_cast<bool>(patient.Get("/v1/worker/next?token=" + token));
  });
  // Waits until the held request is in the record: the earlier snapshot, plus the answered
  // request, plus this one. Going away sooner could refuse the connection before it was ever held,
  // and the check below would then pass without proving anything.
  while (control("/_coord/requests").size() < requests.size() + 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  coordinator_->go_away();
  EXPECT_FALSE(held.get());
}

// Faults with a time window apply only within it.
TEST_F(CoordinatorTest, FaultWindowOpensAndCloses) {
  // Taken before the coordinator starts, so times measured from here are at least as long as the
  // coordinator's own. The lower bounds of 300 and 600 ms therefore hold however slow the start
  // is.
  const auto began = std::chrono::steady_clock::now();  // the window counts from the start
  // The empty task list is enough, since a request outside the window gets null with status 200
  // and polling uses nothing up.
  start(options_with(ojson::array(), "error=1,on=next,after-ms=300,for-ms=300"));
  const std::string token = register_worker();
  // Polls until the wanted status appears and returns the time since the start. On giving up it
  // returns the largest duration, which fails the upper bounds below instead of looking like a
  // real time.
  const auto status_after = [&](int want) {
    const auto deadline = began + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto res = next(token);
      if (res && res->status == want) return std::chrono::steady_clock::now() - began;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::chrono::steady_clock::duration::max();
  };
  EXPECT_EQ(next(token)->status, 200) << "before the window";
  const auto opened = status_after(500);
  const auto closed = status_after(200);
  // The window runs from 300 ms to 300 + 300 = 600 ms. The first 500 must fall inside it, and the
  // first 200 after that must come at its end or later.
  EXPECT_GE(opened, std::chrono::milliseconds(300));
  EXPECT_LT(opened, std::chrono::milliseconds(600));
  EXPECT_GE(closed, std::chrono::milliseconds(600));
  EXPECT_LT(closed, std::chrono::seconds(5));
}

// Going away refuses connections; coming back serves on the same port and
// knows every worker and token it knew.
TEST_F(CoordinatorTest, GoesAwayAndComesBackKnowingItsWorkers) {
  start(options_with(sample_tasks()));
  const std::string token = register_worker();
  coordinator_->go_away();
  auto refused = next(token);
  ASSERT_FALSE(refused);
  // The error kind matters: a connection error means nothing was listening, whereas a drop fault
  // accepts the connection first and then closes it.
  EXPECT_EQ(refused.error(), httplib::Error::Connection);
  ASSERT_TRUE(coordinator_->come_back().has_value());
  auto task = next(token);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->body, sample_tasks()[0].dump()) << "the token is still known";

  auto outage = client_->Post("/_coord/outage", R"({"ms":300})", "application/json");
  ASSERT_TRUE(outage);
  ASSERT_EQ(outage->status, 200) << outage->body;
  // Polls the health page until it answers, or stops answering, as wanted, and gives up after five
  // seconds.
  const auto answering = [&](bool want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (static_cast<bool>(client_->Get("/v1/health")) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The outage must be seen to begin before its end is looked for. Checking only for an answer
  // could succeed before the coordinator had gone away at all.
  EXPECT_TRUE(answering(false));
  EXPECT_TRUE(answering(true));
  // The first task went out before the outage, so getting the second shows that the queue position
  // survived as well as the token.
  EXPECT_EQ(next(token)->body, sample_tasks()[1].dump());
  auto bad = client_->Post("/_coord/outage", R"({"ms":"later"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(CoordinatorTest, FailedResultRequestsAreRecordedAgainstTheirTask) {
  start(options_with(sample_tasks()));
  const std::string token = register_worker();
  ASSERT_EQ(next(token)->status, 200);
  auto faults = client_->Post("/_coord/faults", "drop=1,on=result", "text/plain");
  ASSERT_TRUE(faults);
  ASSERT_EQ(faults->status, 200) << faults->body;
  EXPECT_FALSE(post_result(token, 7, "lost"));
  // An empty specification switches all faults off, so the second task can be fetched and answered
  // normally.
  ASSERT_TRUE(client_->Post("/_coord/faults", "", "text/plain"));
  ASSERT_EQ(next(token)->status, 200);
  ASSERT_TRUE(post_result(token, "7", "kept"));

  const ojson stats = control("/_coord/stats");
  EXPECT_EQ(stats["handed_out"], 2);
  EXPECT_EQ(stats["answered"], 1);
  EXPECT_EQ(stats["result_faults"], 1);
  // Had the first task still counted as in flight when the second was fetched, this would be 2.
  EXPECT_EQ(stats["max_in_flight"], 1) << "the failed result ended the first task's flight";
  // Handouts are listed in the order they went out, so entry 0 is the task whose result was
  // dropped and entry 1 the one answered.
  EXPECT_EQ(stats["handouts"][0]["answered"], 0);
  EXPECT_EQ(stats["handouts"][0]["result_faults"], 1);
  EXPECT_EQ(stats["handouts"][1]["answered"], 1);
  EXPECT_EQ(control("/_coord/results").size(), 1u) << "only the answered result is kept";

  auto bad = client_->Post("/_coord/faults", "drop=2", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(CoordinatorTest, ResetStartsOver) {
  start(options_with(sample_tasks()));
  const std::string token = register_worker();
  ASSERT_EQ(next(token)->status, 200);
  // Clears tokens and the request record and refills the task list. The three requests counted at
  // the end are the refused one, the new registration and the fetch after it; the reset itself is
  // not among them.
  ASSERT_TRUE(client_->Post("/_coord/reset", "", "text/plain"));
  EXPECT_EQ(next(token)->status, 401) << "tokens are forgotten";
  const std::string again = register_worker();
  EXPECT_EQ(next(again)->body, sample_tasks()[0].dump());
  EXPECT_EQ(control("/_coord/requests").size(), 3u);
}

// A bare fault name takes a probability and its "-every" form a count, while "on" joins several
// endpoints with a plus sign. Spaces around entries are ignored, as the first two show.
TEST(FaultSpecTest, ParsesAndRefuses) {
  const auto good = parse_fault_spec(
      " drop=0.25, unauth-every=5 ,slow=1,slow-ms=10,on=next+result,seed=9,hang-every=3,after-ms=7,for-ms=8");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->drop.probability, 0.25);
  EXPECT_EQ(good->unauth.every, 5);
  EXPECT_EQ(good->hang.every, 3);
  EXPECT_EQ(good->after_ms, 7);
  EXPECT_EQ(good->for_ms, 8);
  EXPECT_EQ(good->slow_ms, 10);
  EXPECT_EQ(good->on, (std::set<std::string>{"next", "result"}));
  EXPECT_EQ(good->seed, 9u);
  // One bad entry for each rule: no value, a probability above 1, an unknown name, an unknown
  // endpoint, a negative count, and a time that is not a number.
  for (const char* bad : {"drop", "drop=1.5", "explode=1", "on=nowhere", "drop-every=-1", "for-ms=soon"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_fault_spec(bad).has_value());
  }
}

}  // namespace
}  // namespace quiltane::tools
