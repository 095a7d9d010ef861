// quiltane-coordinator: a substitute coordinator for tests and the demo.
#include <cstdio>
#include <iostream>
#include <string>

#include "common/cli.h"
#include "substitute_coordinator.h"

namespace {

// Printed to stdout for --help and to stderr after an error in the arguments, so one text serves
// both cases.
constexpr const char* kUsage =
    "usage: quiltane-coordinator [--host 127.0.0.1] [--port N] [--tasks FILE] [--loop] [--any-modality]\n"
    "                            [--results FILE] [--requests FILE] [--reward X]\n"
    "                            [--faults SPEC] [--seed N] [--origin ORIGIN]\n"
    "Serves the worker protocol (/v1/health, /v1/worker/register, /v1/worker/next,\n"
    "/v1/worker/result, /v1/worker/earnings) on a loopback address, handing each\n"
    "worker only tasks of the modalities it registered for; prints\n"
    "\"listening on PORT\" when ready and stops on SIGINT or SIGTERM.\n"
    "SPEC: comma-separated drop=P, drop-every=N, error=P, error-every=N, nonjson=P,\n"
    "nonjson-every=N, unauth=P, unauth-every=N, hang=P, hang-every=N, slow=P,\n"
    "slow-every=N, slow-ms=MS, after-ms=MS, for-ms=MS, on=next+result+..., seed=N.\n";

}  // namespace

// Ends with 0 after --help, 2 for a bad command line and 1 when the coordinator cannot start;
// otherwise the status comes from serve_until_signal.
int main(int argc, char** argv) {
  // Comes before the coordinator is made: a new thread inherits the signal mask of the thread that
  // creates it, so blocking later would leave the server's threads open to these signals.
  const sigset_t signals = quiltane::tools::block_stop_signals();
  quiltane::tools::CoordinatorOptions options;
  quiltane::tools::ArgReader args(argc, argv);
  while (!args.done()) {
    const std::string name = args.next_name();
    // Starts as success for each option; a branch that fails stores its message here, and the one
    // check after the chain reports it.
    std::expected<void, std::string> ok;
    const auto take = [&](std::string& into) {
      auto value = args.value(name);
      if (value)
        into = *value;
      else
        ok = std::unexpected(value.error());
    };
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (name == "--host") {
      take(options.host);
    } else if (name == "--port") {
      auto port = args.number(name);
      // 0 passes as well as 65535, while 65536 is refused; when args.number itself fails, its own
      // message is kept.
      if (port && *port >= 0 && *port <= 65535)
        options.port = static_cast<int>(*port);
      else
        ok = std::unexpected(port ? "--port must be 0 to 65535" : port.error());
    } else if (name == "--tasks") {
      std::string path;
      take(path);
      // Without this test a missing value would go on to load an empty path, and that error would
      // hide the real one.
      if (ok) {
        auto tasks = quiltane::tools::load_tasks_file(path);
        if (tasks)
          options.tasks = std::move(*tasks);
        else
          ok = std::unexpected(tasks.error());
      }
    } else if (name == "--loop") {
      options.loop = true;
    } else if (name == "--any-modality") {
      options.any_modality = true;
    } else if (name == "--results") {
      take(options.results_file);
    } else if (name == "--requests") {
      take(options.requests_file);
    } else if (name == "--reward") {
      auto reward = args.real(name);
      if (reward)
        options.reward = *reward;
      else
        ok = std::unexpected(reward.error());
    } else if (name == "--faults") {
      // Only stored here: start() parses the list, so a mistake in it ends the program with 1, not
      // 2.
      take(options.faults);
    } else if (name == "--seed") {
      auto seed = args.number(name);
      if (seed)
        options.seed = static_cast<std::uint64_t>(*seed);
      else
        ok = std::unexpected(seed.error());
    } else if (name == "--origin") {
      take(options.origin);
    } else {
      ok = std::unexpected("unknown option " + name);
    }
    if (!ok) {
      std::cerr << "quiltane-coordinator: " << ok.error() << '\n' << kUsage;
      return 2;
    }
  }

  quiltane::tools::SubstituteCoordinator coordinator(options);
  auto port = coordinator.start();
  if (!port) {
    std::cerr << "quiltane-coordinator: " << port.error() << '\n';
    return 1;
  }
  return quiltane::tools::serve_until_signal(signals, *port, [&] { coordinator.stop(); });
}
