// Cost of local_http over a bare libcurl request for the same answer, both
// measured in this run against one loopback server. Each side makes a fresh
// easy handle and connection per request, as local_http does.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include "commands/local_http.h"
#include "common/server_thread.h"

namespace {

const std::string kSmallBody = R"({"models":[{"name":"llama3.2:latest"}]})";
const std::string kBigBody(10'485'760, 'x');

class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kSmallBody, "application/json");
    });
    server_.Get("/big",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(kBigBody, "application/json"); });
    auto port = thread_.start("127.0.0.1", 0);
    if (!port) {
      std::fprintf(stderr, "local_http_bench: %s\n", port.error().c_str());
      std::exit(1);
    }
    port_ = *port;
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  quiltane::tools::ServerThread thread_{server_};  // after server_: stopped before it goes
  int port_ = 0;
};

LoopbackServer& server() {
  static LoopbackServer instance;
  return instance;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The baseline: one GET with a fresh easy handle and no checks of our own.
// `expected` > 0 reserves the body up front, as local_http does from the
// answer's Content-Length; without it the string grows as bytes arrive, which
// for 10 MiB costs more than everything else together.
std::string plain_curl_get(const std::string& url, std::size_t expected = 0) {
  std::string body;
  body.reserve(expected);
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  return rc == CURLE_OK ? body : std::string();
}

void check_size(benchmark::State& state, std::size_t got, std::size_t expected) {
  if (got != expected) state.SkipWithError("unexpected answer size");
}

void local_http_get(benchmark::State& state, const char* path, std::size_t expected) {
  const std::string url = server().url(path);
  for (auto _ : state) {
    const auto result = quiltane::commands::local_http("GET", url, std::nullopt, std::nullopt);
    check_size(state, result ? result->get_ref<const std::string&>().size() : 0, expected);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

void curl_get(benchmark::State& state, const char* path, std::size_t expected, bool reserve) {
  const std::string url = server().url(path);
  for (auto _ : state) check_size(state, plain_curl_get(url, reserve ? expected : 0).size(), expected);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

void BM_SmallGet_LocalHttp(benchmark::State& state) { local_http_get(state, "/small", kSmallBody.size()); }
void BM_SmallGet_PlainCurl(benchmark::State& state) { curl_get(state, "/small", kSmallBody.size(), false); }
void BM_Body10MiB_LocalHttp(benchmark::State& state) { local_http_get(state, "/big", kBigBody.size()); }
void BM_Body10MiB_PlainCurl(benchmark::State& state) { curl_get(state, "/big", kBigBody.size(), false); }
void BM_Body10MiB_PlainCurlReserved(benchmark::State& state) { curl_get(state, "/big", kBigBody.size(), true); }

BENCHMARK(BM_SmallGet_PlainCurl)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallGet_LocalHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Body10MiB_PlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Body10MiB_PlainCurlReserved)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Body10MiB_LocalHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report, plus the real time of every run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes: bench/report greps the lines

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const char* label, const std::string& ours, const std::string& baseline) const {
    const auto a = seconds_.find(ours);
    const auto b = seconds_.find(baseline);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
    std::printf("%-44s local_http / baseline = %.2f\n", label, a->second / b->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // One request of each kind first, so that neither side pays for the
  // server's first answers.
  for (const char* path : {"/small", "/big"}) {
    (void)plain_curl_get(server().url(path));
    (void)quiltane::commands::local_http("GET", server().url(path), std::nullopt, std::nullopt);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("small GET vs plain libcurl:", "BM_SmallGet_LocalHttp", "BM_SmallGet_PlainCurl");
  reporter.print_ratio("10 MiB body vs plain libcurl:", "BM_Body10MiB_LocalHttp", "BM_Body10MiB_PlainCurl");
  reporter.print_ratio("10 MiB body vs libcurl into a reserved string:", "BM_Body10MiB_LocalHttp",
                       "BM_Body10MiB_PlainCurlReserved");
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
