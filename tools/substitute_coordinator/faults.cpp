/*
 * Parses a comma-separated fault setting into a FaultSpec and decides, request by request, which
 * fault to inject. A decision depends on the endpoint, the time since the faults were set, a
 * counter for each kind of fault and one seeded random generator. Because counters and generator
 * advance with the requests, the same seed and the same order of requests inside the window give
 * the same faults.
 */
#include "faults.h"

#include <cstdlib>

namespace quiltane::tools {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// strtod needs a terminated string, which a string_view does not promise, hence the copy. An empty
// text is tested separately because it would also leave end at the terminator.
std::expected<double, std::string> parse_probability(std::string_view name, std::string_view value) {
  const std::string text(value);
  char* end = nullptr;
  const double p = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || p < 0 || p > 1) {
    return std::unexpected(std::string(name) + " needs a probability from 0 to 1, got " + text);
  }
  return p;
}

std::expected<long long, std::string> parse_count(std::string_view name, std::string_view value) {
  const std::string text(value);
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 0) {
    return std::unexpected(std::string(name) + " needs a whole number, got " + text);
  }
  return n;
}

}  // namespace

// Paths outside this list give an empty name, which decide takes as a request to leave alone.
std::string endpoint_name(std::string_view path) {
  if (path == "/v1/health") return "health";
  if (path == "/v1/worker/register") return "register";
  if (path == "/v1/worker/next") return "next";
  if (path == "/v1/worker/result") return "result";
  if (path == "/v1/worker/earnings") return "earnings";
  return "";
}

// Reads for example "drop=0.1, slow-every=3,slow-ms=200". Blanks around an item are dropped, but
// not those around its equals sign, so "drop = 1" is an unknown setting.
std::expected<FaultSpec, std::string> parse_fault_spec(std::string_view text) {
  FaultSpec spec;
  text = trim(text);
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Tolerates doubled and trailing commas.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::unexpected("fault setting without a value: " + std::string(item));
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);

    // Points into spec, so each kind gets both its plain form, a probability, and its "-every"
    // form, a count, from one table row. The 6 below is the length of "-every": "drop-every" has 4
    // + 6 characters.
    const struct {
      std::string_view name;
      FaultRate* rate;
    } rates[] = {{"drop", &spec.drop},     {"error", &spec.error}, {"nonjson", &spec.nonjson},
                 {"unauth", &spec.unauth}, {"hang", &spec.hang},   {"slow", &spec.slow}};
    bool known = false;
    for (const auto& [kind, rate] : rates) {
      if (name == kind) {
        auto p = parse_probability(name, value);
        if (!p) return std::unexpected(p.error());
        rate->probability = *p;
        known = true;
      } else if (name.size() == kind.size() + 6 && name.starts_with(kind) && name.ends_with("-every")) {
        auto n = parse_count(name, value);
        if (!n) return std::unexpected(n.error());
        rate->every = *n;
        known = true;
      }
    }
    if (known) continue;
    if (name == "slow-ms") {
      auto n = parse_count(name, value);
      if (!n) return std::unexpected(n.error());
      spec.slow_ms = static_cast<int>(*n);
    } else if (name == "after-ms" || name == "for-ms") {
      auto n = parse_count(name, value);
      if (!n) return std::unexpected(n.error());
      if (name == "after-ms")
        spec.after_ms = *n;
      else
        spec.for_ms = *n;
    } else if (name == "seed") {
      auto n = parse_count(name, value);
      if (!n) return std::unexpected(n.error());
      spec.seed = static_cast<std::uint64_t>(*n);
    } else if (name == "on") {
      // Endpoints are joined by plus signs, as in "on=next+result". An empty value leaves the set
      // empty, which means all known endpoints.
      std::string_view list = value;
      while (!list.empty()) {
        const auto plus = list.find('+');
        const std::string endpoint(list.substr(0, plus));
        list = plus == std::string_view::npos ? std::string_view() : list.substr(plus + 1);
        // Tries both prefixes, since "health" lies directly under /v1/ and the others under
        // /v1/worker/.
        if (endpoint_name("/v1/" + endpoint) != endpoint && endpoint_name("/v1/worker/" + endpoint) != endpoint) {
          return std::unexpected("unknown endpoint in on=: " + endpoint);
        }
        spec.on.insert(endpoint);
      }
    } else {
      return std::unexpected("unknown fault setting " + std::string(name));
    }
  }
  return spec;
}

// The seed is read from spec_ because the parameter has been moved from by then. A seed in the
// spec takes precedence over the argument.
FaultInjector::FaultInjector(FaultSpec spec, std::uint64_t seed)
    : spec_(std::move(spec)), random_(spec_.seed.value_or(seed)) {}

bool FaultInjector::hits(const FaultRate& rate, Counter& counter) {
  ++counter.seen;
  // Counts from one, so with every set to 3 the third, sixth and ninth requests are hit.
  bool hit = rate.every > 0 && counter.seen % rate.every == 0;
  if (rate.probability > 0) {
    // Draw even when "every" already hit, so the random sequence depends on
    // the request order alone.
    const bool drawn = std::uniform_real_distribution<double>(0, 1)(random_) < rate.probability;
    hit = hit || drawn;
  }
  return hit;
}

bool FaultInjector::in_window() const {
  const long long since =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set_at_).count();
  // The end is exclusive: after 1000 ms for 500 ms covers 1000 to 1499. Without a duration the
  // window stays open.
  return since >= spec_.after_ms && (!spec_.for_ms || since < spec_.after_ms + *spec_.for_ms);
}

FaultDecision FaultInjector::decide(std::string_view path) {
  FaultDecision decision;
  const std::string endpoint = endpoint_name(path);
  if (endpoint.empty() || (!spec_.on.empty() && !spec_.on.contains(endpoint))) return decision;
  // Requests outside the window neither advance a counter nor draw a number, so "every" counts
  // from the window's start.
  if (!in_window()) return decision;
  // Slowness is separate from the kind, so a request can be both delayed and dropped.
  if (hits(spec_.slow, slow_)) decision.delay_ms = spec_.slow_ms;
  // Every kind counts every request it applies to, hit or not, so that
  // "every N" means every Nth request whatever the other kinds did.
  const bool drop = hits(spec_.drop, drop_);
  const bool hang = hits(spec_.hang, hang_);
  // The short circuit keeps requests to other endpoints out of this counter and draws nothing for
  // them.
  const bool unauth = endpoint == "next" && hits(spec_.unauth, unauth_);
  const bool error = hits(spec_.error, error_);
  const bool nonjson = hits(spec_.nonjson, nonjson_);
  // When several kinds hit at once, the first in this order wins: a drop together with an error is
  // a drop, though the error's counter has moved on as well.
  if (drop)
    decision.kind = FaultKind::Drop;
  else if (hang)
    decision.kind = FaultKind::Hang;
  else if (unauth)
    decision.kind = FaultKind::Unauthorized;
  else if (error)
    decision.kind = FaultKind::ServerError;
  else if (nonjson)
    decision.kind = FaultKind::NotJson;
  return decision;
}

}  // namespace quiltane::tools
