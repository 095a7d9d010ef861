#pragma once
// Fault injection for the substitute coordinator: how often a worker
// request is dropped, refused, answered with an error or delayed.
//
// A fault spec is a comma-separated list of settings:
//   drop=P, drop-every=N        close the connection without an answer
//   error=P, error-every=N      status 500 with a JSON error body
//   nonjson=P, nonjson-every=N  status 200 with an HTML page
//   unauth=P, unauth-every=N    status 401 (next-task requests only)
//   slow=P, slow-every=N        wait slow-ms before answering (default 500)
//   slow-ms=MS
//   on=next+result+...          the endpoints faults apply to (health,
//                               register, next, result, earnings); all when unset
//   seed=N                      seed of the random draws (else --seed)
// P is a probability from 0 to 1; "every N" hits the Nth, 2Nth, … request
// that the fault applies to. An empty spec injects nothing.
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
  FaultRate drop, error, nonjson, unauth, slow;
  int slow_ms = 500;
  std::set<std::string> on;  // endpoint names; empty: all
  std::optional<std::uint64_t> seed;
};

std::expected<FaultSpec, std::string> parse_fault_spec(std::string_view text);

// The endpoint name ("next", "result", …) of a worker path, or "" for others.
std::string endpoint_name(std::string_view path);

enum class FaultKind { None, Drop, Unauthorized, ServerError, NotJson };

struct FaultDecision {
  FaultKind kind = FaultKind::None;
  int delay_ms = 0;
};

// Draws the faults for one request after another. Deterministic for a given
// seed and request order. Not thread-safe: the caller serialises.
class FaultInjector {
 public:
  FaultInjector() = default;
  FaultInjector(FaultSpec spec, std::uint64_t seed);

  FaultDecision decide(std::string_view path);
  const FaultSpec &spec() const { return spec_; }

 private:
  struct Counter {
    long long seen = 0;
  };
  bool hits(const FaultRate &rate, Counter &counter);

  FaultSpec spec_;
  std::mt19937_64 random_;
  Counter drop_, error_, nonjson_, unauth_, slow_;
};

}  // namespace quiltane::tools
