// The worker left alone with faults, on the shipped schedule, in the real
// page: what each fault costs and how long the worker takes to get back to
// work once the fault is over.
//
//   model outage        the stub model server goes away for 25 s. Tasks
//                       answered as failed, against the tasks a worker that
//                       does not wait would have taken (and spoiled) in the
//                       same time at the rate measured just before.
//   failing model       the model still listed, but every chat answered with
//                       a server error for 60 s. Tasks answered as failed,
//                       against a worker that does not wait, as above.
//   401 storm           every next-task request refused for 30 s.
//                       Registrations per minute, against the rate at which
//                       the page alternates registration and next-task
//                       request with no pause, measured in the same run.
//   hung request        one next-task request never answered.
//   coordinator down    connections refused for 30 s.
//   registrations fail  a token refused, then 30 s of failing registrations.
// For each: the time from the end of the fault to the next answered task.
//
// usage: tests/isolated build-bench/bench/worker_faults/worker_faults_bench [OUTAGE_SECONDS] [--quick]
// --quick (bench/report's smoke run): every fault lasts 3 s (the model outage
// OUTAGE_SECONDS if given) and the worker's coordinator time limit is 3 s, so
// the hung request ends soon; off the shipped schedule, its figures show only
// that every step ran.
// It needs a display and the loopback ports of the test build (coordinator
// on its loopback address (test_addresses.h), models on 127.0.0.1:11434): tests/isolated gives both.
#include <gtk/gtk.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "page_harness.h"
#include "stub_model_server.h"
#include "substitute_coordinator.h"
#include "test_addresses.h"

namespace {

using namespace std::chrono_literals;
using quiltane::tools::ojson;
using Clock = std::chrono::steady_clock;

using quiltane::test::kCoordinatorPort;  // the test build's coordinator address
constexpr int kModelPort = 11434;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "worker_faults_bench: %s\n", what.c_str());
  std::exit(1);
}

class World {
 public:
  World() {
    quiltane::tools::StubModelOptions model_options;
    model_options.port = kModelPort;
    model_ = std::make_unique<quiltane::tools::StubModelServer>(model_options);
    if (auto ok = model_->start(); !ok) die(ok.error());
    quiltane::tools::CoordinatorOptions options;
    options.port = kCoordinatorPort;
    options.tasks = ojson::parse(R"([{"taskId":1,"ask":"ping"}])");
    options.loop = true;
    coordinator_ = std::make_unique<quiltane::tools::SubstituteCoordinator>(options);
    if (auto ok = coordinator_->start(); !ok) die(ok.error());
    page_ = std::make_unique<quiltane::test::PageHarness>();
    if (!page_->wait_until("$('e-model').value === 'llama3.2:latest'", 10s)) die("the first model detection failed");
  }

  quiltane::test::PageHarness& page() { return *page_; }
  quiltane::tools::StubModelServer& model() { return *model_; }
  quiltane::tools::SubstituteCoordinator& coordinator() { return *coordinator_; }

  long tasks_done() {
    auto value = page_->try_run("return testSurface.tasksDone;");
    return value && value->is_number() ? value->get<long>() : -1;
  }

  // The coordinator's clock (ms since it started): the time of a request made now.
  double coordinator_now() {
    httplib::Client client("127.0.0.1", kCoordinatorPort);
    if (!client.Get("/v1/health")) die("the coordinator did not answer its health request");
    const ojson requests = coordinator_->requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if ((*it)["path"] == "/v1/health") return (*it)["t_ms"].get<double>();
    }
    die("no health request recorded");
  }

  void control(const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", kCoordinatorPort);
    auto res = client.Post(path, body, "application/json");
    if (!res || res->status != 200) die("control request " + path + " failed");
  }

  // Milliseconds from `since` (coordinator clock) to the first result posted
  // after it, waiting for one up to `limit`.
  double resume_ms(double since, std::chrono::seconds limit = 200s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      for (const ojson& r : coordinator_->requests()) {
        if (r["path"] == "/v1/worker/result" && r["t_ms"].get<double>() > since) {
          return r["t_ms"].get<double>() - since;
        }
      }
      page_->pump(100ms);
    }
    die("the worker did not get back to work");
  }

  // The coordinator's time of the first request to `path` after `from` with
  // the outcome `outcome`, waiting for it.
  double first_request(const std::string& path, double from, const std::string& outcome) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      for (const ojson& r : coordinator_->requests()) {
        if (r["path"] == path && r["t_ms"].get<double>() > from && r["outcome"] == outcome) {
          return r["t_ms"].get<double>();
        }
      }
      page_->pump(20ms);
    }
    die("no " + outcome + " request to " + path);
  }

  long count(const std::string& path, double from, double to, const char* outcome = nullptr) {
    long n = 0;
    for (const ojson& r : coordinator_->requests()) {
      const double t = r["t_ms"].get<double>();
      if (r["path"] == path && r["method"] != "OPTIONS" && t >= from && t < to &&
          (outcome == nullptr || r["outcome"] == outcome)) {
        ++n;
      }
    }
    return n;
  }

 private:
  std::unique_ptr<quiltane::tools::StubModelServer> model_;
  std::unique_ptr<quiltane::tools::SubstituteCoordinator> coordinator_;
  std::unique_ptr<quiltane::test::PageHarness> page_;
};

// Milliseconds per registration and refused next-task request when the page
// alternates the two with no pause, against a coordinator refusing every token.
double unpaced_storm_pair_ms(World& world) {
  return world.page()
      .run(R"JS(
    const rounds = 40;
    const t0 = performance.now();
    for (let i = 0; i < rounds; i++) {
      await testSurface.register();
      await testSurface.coordinatorRequest('/v1/worker/next?token=' + encodeURIComponent(testSurface.token), {},
                                           testSurface.TIMING.coordinatorLimit);
    }
    return (performance.now() - t0) / rounds;
  )JS",
           120s)
      .get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check(&argc, &argv)) die("needs a display: run it through tests/isolated");
  bool quick = false;
  long outage_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick")
      quick = true;
    else if ((outage_seconds = std::strtol(arg.c_str(), nullptr, 10)) <= 0)
      die("usage: worker_faults_bench [OUTAGE_SECONDS] [--quick]");
  }
  // How long each fault lasts, in seconds.
  const long sick_seconds = quick ? 3 : 60, storm_seconds = quick ? 3 : 30, down_seconds = quick ? 3 : 30,
             reg_seconds = quick ? 3 : 30;
  if (outage_seconds == 0) outage_seconds = quick ? 3 : 25;
  World world;
  auto& page = world.page();
  if (quick) {
    page.run("Object.assign(testSurface.TIMING, { coordinatorLimit: 3000 });");
    std::printf("faults: quick run: faults of %ld s and a coordinator time limit of 3 s, off the shipped schedule\n",
                storm_seconds);
  }

  page.run("$('e-id').value = 'bench-faults'; $('e-toggle').click();");
  if (!page.wait_until("testSurface.tasksDone >= 50", 60s)) die("the worker did not start working");

  // Model outage.
  const long before = world.tasks_done();
  const auto rate_start = Clock::now();
  page.pump(5s);
  const double tasks_per_s = static_cast<double>(world.tasks_done() - before) /
                             std::chrono::duration<double>(Clock::now() - rate_start).count();
  const long failed_before = world.coordinator().stats()["error_answers"].get<long>();
  world.model().go_away();
  page.pump(std::chrono::seconds(outage_seconds));
  if (!world.model().come_back()) die("the model server did not come back");
  const double model_back = world.coordinator_now();
  const double model_resume = world.resume_ms(model_back);
  const long failed = world.coordinator().stats()["error_answers"].get<long>() - failed_before;
  const double would_fail = tasks_per_s * static_cast<double>(outage_seconds);

  // A model that fails while listed.
  page.pump(2s);
  const long sick_before = world.coordinator().stats()["error_answers"].get<long>();
  const auto sick_rules = ojson::parse(
      R"({"rules":[{"match":{"path":"/v1/chat/completions"},"status":500,"raw":"out of memory","content_type":"text/plain"}]})");
  if (auto ok = world.model().set_rules(sick_rules); !ok) die(ok.error());
  page.pump(std::chrono::seconds(sick_seconds));
  if (auto ok = world.model().set_rules(ojson::object()); !ok) die(ok.error());
  const double sick_back = world.coordinator_now();
  const double sick_resume = world.resume_ms(sick_back);
  const long sick_failed = world.coordinator().stats()["error_answers"].get<long>() - sick_before;

  // 401 storm.
  page.pump(2s);
  const double storm_from = world.coordinator_now();
  world.control("/_coord/faults", "unauth=1,on=next,for-ms=" + std::to_string(storm_seconds * 1000));
  page.pump(std::chrono::seconds(storm_seconds));
  const double storm_end = storm_from + static_cast<double>(storm_seconds) * 1000;
  const long storm_registrations = world.count("/v1/worker/register", storm_from, storm_end);
  const double storm_resume = world.resume_ms(storm_end);
  // The same storm answered with no pause at all, for comparison.
  page.run("$('e-toggle').click();");
  if (!page.wait_until("!testSurface.loopLive", 60s)) die("the loop did not end");
  world.control("/_coord/faults", "unauth=1,on=next");
  const double pair_ms = unpaced_storm_pair_ms(world);
  world.control("/_coord/faults", "");
  page.run("$('e-toggle').click();");
  if (!page.wait_until("testSurface.tasksDone > " + std::to_string(world.tasks_done()), 60s))
    die("no work after the storm");

  // Hung next-task request: from the moment it is sent.
  const double script_from = world.coordinator_now();
  world.control("/_coord/script", R"({"path":"/v1/worker/next","hang":true})");
  const double hung_from = world.first_request("/v1/worker/next", script_from, "script");
  const double hung_resume = world.resume_ms(hung_from);

  // Coordinator down.
  page.pump(2s);
  world.coordinator().go_away();
  page.pump(std::chrono::seconds(down_seconds));
  if (!world.coordinator().come_back()) die("the coordinator did not come back");
  const double down_back = world.coordinator_now();
  const double down_resume = world.resume_ms(down_back);

  // Registrations that fail after a refused token.
  page.pump(2s);
  const double reg_from = world.coordinator_now();
  world.control("/_coord/faults", "error=1,on=register,for-ms=" + std::to_string(reg_seconds * 1000));
  world.control("/_coord/script", R"({"path":"/v1/worker/next","status":401,"json":{"error":"expired"}})");
  page.pump(std::chrono::seconds(reg_seconds));
  const double reg_end = reg_from + static_cast<double>(reg_seconds) * 1000;
  const long failed_registrations = world.count("/v1/worker/register", reg_from, reg_end, "fault:error");
  const double reg_resume = world.resume_ms(reg_end);

  page.run("$('e-toggle').click();");
  if (!page.wait_until("!testSurface.loopLive", 60s)) die("the loop did not end after Stop");
  const ojson stats = world.coordinator().stats();

  std::printf(
      "faults: model outage of %ld s: %ld task(s) answered as failed; a worker that does not wait: %.0f "
      "(%.1f tasks/s before the outage); ratio %.4f\n",
      outage_seconds, failed, would_fail, tasks_per_s, static_cast<double>(failed) / would_fail);
  std::printf("faults: model outage: back to work %.1f s after the server's return (bound 30 s)\n",
              model_resume / 1000);
  std::printf(
      "faults: model failing while listed for %ld s: %ld task(s) answered as failed (bound 3); a worker that does "
      "not wait: %.0f; ratio %.4f\n",
      sick_seconds, sick_failed, tasks_per_s * static_cast<double>(sick_seconds),
      static_cast<double>(sick_failed) / (tasks_per_s * static_cast<double>(sick_seconds)));
  std::printf("faults: failing model: back to work %.1f s after it answers again (bound 60 s)\n", sick_resume / 1000);
  const double storm_per_minute = static_cast<double>(storm_registrations) * 60 / static_cast<double>(storm_seconds);
  const double unpaced_per_minute = 60000 / pair_ms;
  std::printf(
      "faults: 401 storm of %ld s: %ld registrations (%.0f per minute; bound 8 in 30 s); with no pause: "
      "%.0f per minute; ratio %.4f\n",
      storm_seconds, storm_registrations, storm_per_minute, unpaced_per_minute, storm_per_minute / unpaced_per_minute);
  std::printf("faults: 401 storm: back to work %.1f s after its end (bound 75 s)\n", storm_resume / 1000);
  std::printf("faults: hung next-task request: back to work %.1f s after it was sent (bound 90 s)\n",
              hung_resume / 1000);
  std::printf("faults: coordinator down for %ld s: back to work %.1f s after its return\n", down_seconds,
              down_resume / 1000);
  std::printf("faults: registrations failing for %ld s: %ld tried; back to work %.1f s after they succeed again\n",
              reg_seconds, failed_registrations, reg_resume / 1000);
  std::printf(
      "faults: over the run: %lld tasks handed out, %lld answered (a result posted while the coordinator "
      "was down is lost), %lld duplicates\n",
      stats["handed_out"].get<long long>(), stats["answered"].get<long long>(), stats["duplicates"].get<long long>());
  return 0;
}
