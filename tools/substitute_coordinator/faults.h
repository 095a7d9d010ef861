#pragma once
// Fault injection for the substitute coordinator: how often a worker
// request is dropped, refused, answered with an error or delayed.
//
// A fault list (FaultSpec) is a comma-separated list of settings:
//   drop=P, drop-every=N        close the connection without an answer
//   error=P, error-every=N      status 500 with a JSON error body
//   nonjson=P, nonjson-every=N  status 200 with an HTML page
//   unauth=P, unauth-every=N    status 401 (next-task requests only)
//   hang=P, hang-every=N        accept the request and never answer it; it is
//                               held until the client gives up or the server
//                               stops or goes away
//   slow=P, slow-every=N        wait slow-ms before answering (default 500)
//   slow-ms=MS
//   after-ms=MS, for-ms=MS      faults apply only from after-ms after the list
//                               was set, for for-ms (unset: from the start, for ever)
//   on=next+result+...          the endpoints faults apply to (health,
//                               register, next, result, earnings); all when unset
//   seed=N                      seed of the random draws (else --seed)
// P is a probability from 0 to 1; "every N" hits the Nth, 2Nth, … request
// that the fault applies to. An empty list injects nothing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>

namespace quiltane::tools {

struct FaultRate {
  double probability = 0;
  long long every = 0;
};

struct FaultSpec {
  FaultRate drop, error, nonjson, unauth, hang, slow;
  int slow_ms = 500;
  long long after_ms = 0;
  std::optional<long long> for_ms;
  std::set<std::string> on;  // endpoint names; empty: all
  std::optional<std::uint64_t> seed;
};

std::expected<FaultSpec, std::string> parse_fault_spec(std::string_view text);

// The endpoint name ("next", "result", …) of a worker path, or "" for others.
std::string endpoint_name(std::string_view path);

enum class FaultKind { None, Drop, Unauthorized, ServerError, NotJson, Hang };

struct FaultDecision {
  FaultKind kind = FaultKind::None;
  int delay_ms = 0;
};

// Draws the faults for one request after another. Deterministic for a given
// seed and request order. Not thread-safe: the caller serialises. The time
// window of the fault list starts when the injector is made.
class FaultInjector {
 public:
  FaultInjector() = default;
  FaultInjector(FaultSpec spec, std::uint64_t seed);

  FaultDecision decide(std::string_view path);
  const FaultSpec& spec() const { return spec_; }

 private:
  struct Counter {
    long long seen = 0;
  };
  bool hits(const FaultRate& rate, Counter& counter);
  bool in_window() const;

  FaultSpec spec_;
  std::mt19937_64 random_;
  std::chrono::steady_clock::time_point set_at_ = std::chrono::steady_clock::now();
  Counter drop_, error_, nonjson_, unauth_, hang_, slow_;
};

}  // namespace quiltane::tools
