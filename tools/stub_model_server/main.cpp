// quiltane-stub-model: a stand-in local model server for tests and the demo.
#include <cstdio>
#include <iostream>
#include <string>

#include "common/cli.h"
#include "stub_model_server.h"

namespace {

constexpr const char* kUsage =
    "usage: quiltane-stub-model [--host 127.0.0.1] [--port N] [--rules FILE] [--log FILE]\n"
    "                           [--models a,b,...] [--disable PATH]...\n"
    "Serves GET /api/tags, GET /v1/models, POST /v1/chat/completions and\n"
    "POST /images/generations on a loopback address; prints \"listening on PORT\"\n"
    "when ready and stops on SIGINT or SIGTERM. --port 0 (the default) picks a port.\n";

// Empty items are dropped: "a,,b," gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // After a trailing comma, from equals the size; find then reports no comma and substr yields an
  // empty item, so the loop ends without reading past the text.
  while (from <= text.size()) {
    const auto comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Threads inherit the signal mask, so this has to run before the server starts any.
  const sigset_t signals = quiltane::tools::block_stop_signals();
  quiltane::tools::StubModelOptions options;
  quiltane::tools::ArgReader args(argc, argv);
  while (!args.done()) {
    const std::string name = args.next_name();
    std::expected<void, std::string> ok;
    // On a missing value the target stays unchanged and ok carries the error to the check at the
    // end of the loop body.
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
      // The range is checked on the long long, before narrowing: 70000 is refused, not cut down to
      // some other port.
      if (port && *port >= 0 && *port <= 65535)
        options.port = static_cast<int>(*port);
      else
        ok = std::unexpected(port ? "--port must be 0 to 65535" : port.error());
    } else if (name == "--rules") {
      take(options.rules_file);
    } else if (name == "--log") {
      take(options.log_file);
    } else if (name == "--models") {
      std::string list;
      take(list);
      // A repeated --models replaces the earlier list, whereas each --disable adds a path.
      options.models = split_commas(list);
    } else if (name == "--disable") {
      std::string path;
      take(path);
      options.disabled.push_back(path);
    } else {
      ok = std::unexpected("unknown option " + name);
    }
    // Checked after each option, so the first bad one ends the program before a server exists.
    if (!ok) {
      std::cerr << "quiltane-stub-model: " << ok.error() << '\n' << kUsage;
      return 2;
    }
  }

  quiltane::tools::StubModelServer server(options);
  auto port = server.start();
  if (!port) {
    std::cerr << "quiltane-stub-model: " << port.error() << '\n';
    return 1;
  }
  // Passes on the port that start returned, since options.port may be 0. The lambda may hold
  // server by reference because this call returns only after stop has finished.
  return quiltane::tools::serve_until_signal(signals, *port, [&] { server.stop(); });
}
