// Bridge cost against the web view's own fetch() of the same bytes from a
// loopback server, measured in the same run:
//   - round trip of a trivial command vs a fetch() of a tiny body;
//   - a 10 MiB string result vs a fetch() of 10 MiB;
//   - the longest stretch the main loop was busy while the 10 MiB result arrived.
// Prints ratios. Run: tests/isolated build/bench/bridge/bridge_bench
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "loopback_server.h"
#include "page_harness.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

constexpr std::size_t kBig = 10 * 1024 * 1024;

bridge::CommandTable bench_commands() {
  bridge::CommandTable table;
  table.add({"ping", {}, bridge::Ordering::Concurrent, [](const bridge::DecodedArgs&) -> CommandResult {
               return json("pong");
             }});
  table.add({"big", {}, bridge::Ordering::Concurrent, [](const bridge::DecodedArgs&) -> CommandResult {
               return json(std::string(kBig, 'x'));
             }});
  return table;
}

// Longest gap between ticks of a 2 ms main-loop timer while it runs.
struct MainLoopWatch {
  gint64 last = 0, worst = 0;
  guint source = 0;
  void start() {
    last = g_get_monotonic_time();
    worst = 0;
    source = g_timeout_add(
        2,
        [](gpointer data) {
          auto* self = static_cast<MainLoopWatch*>(data);
          const gint64 now = g_get_monotonic_time();
          self->worst = std::max(self->worst, now - self->last);
          self->last = now;
          return gboolean{G_SOURCE_CONTINUE};
        },
        this);
  }
  double stop_ms() {
    g_source_remove(source);
    return static_cast<double>(worst) / 1000.0;
  }
};

TEST(BridgeBench, AgainstFetch) {
  LoopbackServer server;
  const std::string big(kBig, 'x');
  server.http().Get("/tiny", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "quiltane://localhost");
    res.set_content("pong", "text/plain");
  });
  server.http().Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "quiltane://localhost");
    res.set_content(big, "text/plain");
  });
  const bridge::CommandTable commands = bench_commands();
  HarnessOptions options;
  options.commands = &commands;
  PageHarness page(options);

  const std::string tiny = server.url("/tiny"), large = server.url("/big");
  // Mean milliseconds per operation over `rounds` operations one after
  // another, measured in the page (performance.now() is coarse, so time the
  // whole run rather than each operation).
  auto median = [&](const std::string& op, int rounds) {
    const json r = page.run(R"JS(
      const t0 = performance.now();
      for (let i = 0; i < )JS" + std::to_string(rounds) +
                                R"JS(; i++) {
        const v = await ()JS" + op +
                                R"JS();
        if (typeof v !== 'string' || v.length === 0) throw new Error('bad result');
      }
      return (performance.now() - t0) / )JS" +
                                std::to_string(rounds) + R"JS(;
    )JS",
                            std::chrono::seconds(300));
    return r.get<double>();
  };
  const std::string call_tiny = "__NATIVE__.core.invoke('ping', {})";
  const std::string fetch_tiny = "fetch('" + tiny + "').then(r => r.text())";
  const std::string call_big = "__NATIVE__.core.invoke('big', {})";
  const std::string fetch_big = "fetch('" + large + "').then(r => r.text())";

  median(call_tiny, 50);  // warm up both paths
  median(fetch_tiny, 50);
  const double t_call = median(call_tiny, 1000), t_fetch = median(fetch_tiny, 1000);
  median(call_big, 3);
  median(fetch_big, 3);
  MainLoopWatch watch;
  watch.start();
  const double b_call = median(call_big, 15);
  const double busy = watch.stop_ms();
  const double b_fetch = median(fetch_big, 15);

  std::printf("bridge: trivial call %.3f ms, fetch() %.3f ms, ratio %.2f\n", t_call, t_fetch, t_call / t_fetch);
  std::printf("bridge: 10 MiB result %.1f ms, fetch() %.1f ms, ratio %.2f\n", b_call, b_fetch, b_call / b_fetch);
  std::printf("bridge: longest main-loop stretch while 10 MiB results arrived: %.1f ms\n", busy);
}

}  // namespace
}  // namespace quiltane::test
