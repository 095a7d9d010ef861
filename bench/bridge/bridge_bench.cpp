// Bridge cost against the web view's own fetch() of the same bytes from a
// loopback server, measured in the same run:
//   - round trip of a trivial command vs a fetch() of a tiny body;
//   - a 10 MiB string result vs a fetch() of 10 MiB;
//   - the longest stretch the main loop was busy while the 10 MiB result arrived.
// Prints ratios.
//
// Both sides run in the real page under its Content-Security-Policy as
// shipped: the policy's connect-src admits the coordinator's origin only, so
// the baseline's server listens on the coordinator's loopback address of this
// build (test_addresses.h), where the page's own requests go. Nothing is lifted
// for the benchmark; a refusal by the policy is a failure, not a figure.
//
// usage: tests/isolated build-bench/bench/bridge/bridge_bench [CALLS] [BIG_CALLS]
//        (default 1000 trivial calls and fetches, 15 of each 10 MiB kind)
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loopback_server.h"
#include "page_harness.h"
#include "test_addresses.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace bridge = quiltane::bridge;

constexpr std::size_t kBig = 10 * 1024 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bridge_bench: %s\n", what.c_str());
  std::exit(1);
}

bridge::CommandTable bench_commands() {
  bridge::CommandTable table;
  table.add({"ping", {}, bridge::Ordering::Concurrent, [](const bridge::DecodedArgs&) -> quiltane::CommandResult {
               return json("pong");
             }});
  table.add({"big", {}, bridge::Ordering::Concurrent, [](const bridge::DecodedArgs&) -> quiltane::CommandResult {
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

long count_arg(int argc, char** argv, int i, long fallback) {
  if (argc <= i) return fallback;
  const long n = std::strtol(argv[i], nullptr, 10);
  if (n <= 0) die("usage: bridge_bench [CALLS] [BIG_CALLS]");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check(&argc, &argv)) die("needs a display: run it through tests/isolated");
  const long calls = count_arg(argc, argv, 1, 1000), big_calls = count_arg(argc, argv, 2, 15);

  // The baseline's server, on the one origin the page's policy lets it reach.
  quiltane::test::LoopbackServer server(quiltane::test::kCoordinatorPort);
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
  quiltane::test::HarnessOptions options;
  options.commands = &commands;
  quiltane::test::PageHarness page(options);

  // Mean milliseconds per operation over `rounds` operations one after
  // another, measured in the page (performance.now() is coarse, so time the
  // whole run rather than each operation).
  auto mean_ms = [&](const std::string& what, const std::string& op, long rounds) {
    const auto r = page.try_run(
        "const t0 = performance.now();\n"
        "for (let i = 0; i < " +
            std::to_string(rounds) +
            "; i++) {\n"
            "  const v = await (" +
            op +
            ");\n"
            "  if (typeof v !== 'string' || v.length === 0) throw new Error('bad result');\n"
            "}\n"
            "return (performance.now() - t0) / " +
            std::to_string(rounds) + ";",
        300s);
    if (!r) {
      std::string refused;
      for (const auto& error : page.page_errors()) {
        if (error.starts_with("policy violation")) refused += "; " + error;
      }
      die(what + " failed: " + r.error() + refused);
    }
    if (!r->is_number()) die(what + " gave no time");
    return r->get<double>();
  };
  const std::string call_tiny = "__NATIVE__.core.invoke('ping', {})";
  const std::string fetch_tiny = "fetch('" + server.url("/tiny") + "').then(r => r.text())";
  const std::string call_big = "__NATIVE__.core.invoke('big', {})";
  const std::string fetch_big = "fetch('" + server.url("/big") + "').then(r => r.text())";

  mean_ms("the trivial call", call_tiny, 50);  // warm up both paths
  mean_ms("the baseline's fetch() of a tiny body", fetch_tiny, 50);
  const double t_call = mean_ms("the trivial call", call_tiny, calls);
  const double t_fetch = mean_ms("the baseline's fetch() of a tiny body", fetch_tiny, calls);
  mean_ms("the 10 MiB call", call_big, 3);
  mean_ms("the baseline's fetch() of 10 MiB", fetch_big, 3);
  MainLoopWatch watch;
  watch.start();
  const double b_call = mean_ms("the 10 MiB call", call_big, big_calls);
  const double busy = watch.stop_ms();
  const double b_fetch = mean_ms("the baseline's fetch() of 10 MiB", fetch_big, big_calls);

  // The page runs under its policy: a refusal would make a figure of nothing.
  for (const auto& error : page.page_errors()) {
    if (error.starts_with("policy violation")) die("the page's policy refused: " + error);
    std::fprintf(stderr, "bridge_bench: page error: %s\n", error.c_str());
  }
  std::printf("bridge: trivial call %.3f ms, fetch() %.3f ms, ratio %.2f\n", t_call, t_fetch, t_call / t_fetch);
  std::printf("bridge: 10 MiB result %.1f ms, fetch() %.1f ms, ratio %.2f\n", b_call, b_fetch, b_call / b_fetch);
  std::printf("bridge: longest main-loop stretch while 10 MiB results arrived: %.1f ms\n", busy);
  return 0;
}
