/*
 * Plays the server side of the worker protocol over HTTP, with scripted or injected failures on
 * demand, and keeps account of what was asked and answered. start() checks the options, clears the
 * state and opens the record files before the server thread runs. Worker endpoints pass through
 * serve(), which numbers and records the request, then answers from a script, injects a fault or
 * calls the endpoint's method. Tasks move from pending_ to handouts_, where a result or a failed
 * delivery settles them. Handlers share this state under mutex_.
 */
#include "substitute_coordinator.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quiltane::tools {
namespace {

// A worker last seen exactly 60000 ms ago still counts as online; one millisecond more and
// health() leaves it out.
constexpr long long kOnlineWindowMs = 60'000;
constexpr long long kLoopIdStride = 1'000'000;  // numeric task ids of cycle k get k × this added
// A result whose answer equals this string is accepted and settles its task, but counts as an
// error answer and earns nothing.
constexpr const char* kFailureMarker = "__error__";
constexpr const char* kHtmlPage =
    "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head>"
    "<body><h1>502 Bad Gateway</h1></body></html>";

// Request bodies are echoed back in the records and may hold invalid UTF-8; the replace handler
// puts U+FFFD in its place, where the default one would make dump() throw.
void set_json(httplib::Response& res, int status, const ojson& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// A next-task answer is a task only when its "taskId" is present and is
// neither null, false, 0 nor "".
bool is_task(const ojson& record) {
  if (!record.is_object() || !record.contains("taskId")) return false;
  const ojson& id = record["taskId"];
  if (id.is_null() || id == false || id == "") return false;
  // A number does not compare equal to false, so zero needs its own test; reading it as a double
  // covers both 0 and 0.0.
  if (id.is_number() && id.get<double>() == 0) return false;
  return true;
}

// The capability a task needs: "image" and "image-gen" by its modality,
// "text" for every other task.
std::string needed_capability(const ojson& task) {
  // value() throws on anything but an object, so callers test is_task() first, as take_task does.
  const ojson modality = task.value("modality", ojson());
  if (modality == "image" || modality == "image-gen") return modality.get<std::string>();
  return "text";
}

bool offers(const ojson& capabilities, const std::string& name) {
  // Anything but an array counts as an offer of text alone.
  if (!capabilities.is_array()) return name == "text";
  for (const ojson& c : capabilities) {
    if (c == name) return true;
  }
  return false;
}

// Cycle k > 0 of a looping task list gets ids that differ from all earlier
// cycles: "a" becomes "a~k", 7 becomes 7 + k × 1000000.
ojson fresh_task(ojson task, long long cycle) {
  if (cycle == 0 || !is_task(task)) return task;
  ojson& id = task["taskId"];
  if (id.is_string()) {
    id = id.get<std::string>() + "~" + std::to_string(cycle);
  } else if (id.is_number_integer()) {
    // With id 7, cycle 2 gives 7 + 2 × 1000000 = 2000007.
    id = id.get<long long>() + cycle * kLoopIdStride;
  }
  return task;
}

// The outcome written to the request record. A request that is only slowed down is "ok" here; its
// wait shows up as delay_ms.
const char* fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::None:
      return "ok";
    case FaultKind::Drop:
      return "fault:drop";
    case FaultKind::Unauthorized:
      return "fault:unauth";
    case FaultKind::ServerError:
      return "fault:error";
    case FaultKind::NotJson:
      return "fault:nonjson";
    case FaultKind::Hang:
      return "fault:hang";
  }
  return "ok";
}

}  // namespace

std::expected<ojson, std::string> load_tasks_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad input gives a discarded value, which is tested next. The
  // entries themselves are not checked: one that is no task is handed out as it stands.
  ojson tasks = ojson::parse(text.str(), nullptr, false);
  if (tasks.is_discarded()) return std::unexpected(path + " is not valid JSON");
  if (!tasks.is_array()) return std::unexpected(path + " must hold a JSON array of task records");
  return tasks;
}

SubstituteCoordinator::SubstituteCoordinator(CoordinatorOptions options)
    : options_(std::move(options)), token_random_(options_.seed) {
  // Headers and body go out in separate writes; without this, Nagle's
  // algorithm holds the body back until the client's delayed ACK, some 40 ms
  // per answer.
  server_.set_tcp_nodelay(true);
  install_routes();
  install_control_routes();
}

// Stops the server before the members its handlers use are destroyed.
SubstituteCoordinator::~SubstituteCoordinator() { stop(); }

std::expected<int, std::string> SubstituteCoordinator::start() {
  if (!options_.tasks.is_array()) return std::unexpected("the task list must be a JSON array");
  // Parsed here only to report a mistake; reset_locked() parses the same text again and can then
  // count on it being valid.
  auto spec = parse_fault_spec(options_.faults);
  if (!spec) return std::unexpected("--faults: " + spec.error());
  {
    std::lock_guard lock(mutex_);
    reset_locked();
  }
  // Both files are opened before the server thread starts, so the first request already finds them
  // ready.
  if (auto ok = requests_file_.open(options_.requests_file); !ok) return std::unexpected(ok.error());
  if (auto ok = results_file_.open(options_.results_file); !ok) return std::unexpected(ok.error());
  return thread_.start(options_.host, options_.port);
}

// Handlers that wait out a delay or hold a request are let go before the server thread is stopped,
// since a handler still waiting would hold up the shutdown.
void SubstituteCoordinator::stop() {
  delay_.cancel();
  releases_.release_all();
  outage_.cancel();
  thread_.stop();
}

// The caller holds mutex_. Everything returns to the options given at construction, so tasks,
// faults and scripts set through the control routes are lost. Seeding again makes the same
// registrations yield the same tokens as before.
void SubstituteCoordinator::reset_locked() {
  token_random_.seed(options_.seed);
  faults_ = FaultInjector(parse_fault_spec(options_.faults).value_or(FaultSpec{}), options_.seed);
  tokens_.clear();
  workers_.clear();
  tasks_ = options_.tasks;
  pending_.assign(tasks_.begin(), tasks_.end());
  cycle_ = 0;
  handouts_.clear();
  in_flight_by_token_.clear();
  in_flight_by_worker_.clear();
  max_in_flight_ = max_in_flight_worker_ = 0;
  registrations_ = duplicates_ = unknown_task_results_ = unknown_token_results_ = 0;
  token_mismatches_ = error_answers_ = 0;
  request_seq_ = 0;
  requests_ = ojson::array();
  results_ = ojson::array();
  scripts_.clear();
}

// "time" is wall-clock time, while "t_ms" comes from the steady clock, so differences between
// records survive a change of the system clock.
ojson SubstituteCoordinator::request_record(const httplib::Request& req, long long seq, std::string outcome) const {
  return {{"seq", seq},
          {"time", wall_ms()},
          {"t_ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count()},
          {"method", req.method},
          {"path", req.path},
          {"query", raw_query(req)},
          {"headers", headers_json(req.headers)},
          {"body", req.body},
          {"outcome", std::move(outcome)}};
}

void SubstituteCoordinator::install_routes() {
  // Every answer, errors and preflights included, grants the page's origin.
  server_.set_default_headers({{"Access-Control-Allow-Origin", options_.origin}});

  server_.Get("/v1/health", [this](const auto& req, auto& res) { serve(req, res, &SubstituteCoordinator::health); });
  server_.Post("/v1/worker/register",
               [this](const auto& req, auto& res) { serve(req, res, &SubstituteCoordinator::register_worker); });
  server_.Get("/v1/worker/next",
              [this](const auto& req, auto& res) { serve(req, res, &SubstituteCoordinator::next_task); });
  server_.Post("/v1/worker/result",
               [this](const auto& req, auto& res) { serve(req, res, &SubstituteCoordinator::take_result); });
  server_.Get("/v1/worker/earnings",
              [this](const auto& req, auto& res) { serve(req, res, &SubstituteCoordinator::earnings); });
  // The web view precedes each JSON POST with a preflight.
  server_.Options(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      // Preflights take numbers from the same sequence as worker requests but bypass serve(), so
      // they use up no script and move no fault counter.
      std::lock_guard lock(mutex_);
      ojson record = request_record(req, ++request_seq_, "preflight");
      requests_file_.append(record);
      requests_.push_back(std::move(record));
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
  });
}

// These routes do not go through serve(): they get no number or record and meet no script or
// fault, so a test can inspect the server while its worker endpoints fail.
void SubstituteCoordinator::install_control_routes() {
  server_.Get("/_coord/requests", [this](const auto&, auto& res) { set_json(res, 200, requests()); });
  server_.Get("/_coord/results", [this](const auto&, auto& res) { set_json(res, 200, results()); });
  server_.Get("/_coord/stats", [this](const auto&, auto& res) { set_json(res, 200, stats()); });
  server_.Get("/_coord/tasks", [this](const auto&, auto& res) {
    std::lock_guard lock(mutex_);
    ojson remaining = ojson::array();
    for (const ojson& task : pending_) remaining.push_back(task);
    set_json(res, 200, remaining);
  });
  server_.Post("/_coord/tasks", [this](const httplib::Request& req, httplib::Response& res) {
    ojson tasks = ojson::parse(req.body, nullptr, false);
    // Text that fails to parse is a discarded value and no array either, so this one test covers
    // both mistakes.
    if (!tasks.is_array()) {
      set_json(res, 400, {{"ok", false}, {"error", "the body must be a JSON array of task records"}});
      return;
    }
    std::lock_guard lock(mutex_);
    // Replaces the list that looping starts from as well as the pending entries. Past handouts
    // stay, so an id may occur in several of them; find_handout() settles which one a result
    // belongs to.
    tasks_ = std::move(tasks);
    pending_.assign(tasks_.begin(), tasks_.end());
    cycle_ = 0;
    set_json(res, 200, {{"ok", true}});
  });
  server_.Post("/_coord/outage", [this](const httplib::Request& req, httplib::Response& res) {
    const ojson doc = ojson::parse(req.body, nullptr, false);
    // {"ms": 250} passes; 2.5, "250" and -1 are refused. The type is tested before the comparison
    // and the conversion.
    if (!doc.is_object() || !doc.contains("ms") || !doc["ms"].is_number_integer() || doc["ms"] < 0) {
      set_json(res, 400, {{"ok", false}, {"error", "the body must be {\"ms\": N}"}});
      return;
    }
    outage_.schedule(std::chrono::milliseconds(doc["ms"].get<long long>()));
    set_json(res, 200, {{"ok", true}});
  });
  server_.Post("/_coord/script", [this](const httplib::Request& req, httplib::Response& res) {
    const ojson doc = ojson::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex_);
    if (auto ok = add_scripts(doc); !ok) {
      set_json(res, 400, {{"ok", false}, {"error", ok.error()}});
      return;
    }
    set_json(res, 200, {{"ok", true}});
  });
  server_.Post("/_coord/faults", [this](const httplib::Request& req, httplib::Response& res) {
    auto spec = parse_fault_spec(req.body);
    if (!spec) {
      set_json(res, 400, {{"ok", false}, {"error", spec.error()}});
      return;
    }
    std::lock_guard lock(mutex_);
    // A new injector starts with its counters at zero and its time window at this moment. A list
    // that fails to parse has returned above and leaves the old faults in force.
    faults_ = FaultInjector(std::move(*spec), options_.seed);
    set_json(res, 200, {{"ok", true}});
  });
  server_.Post("/_coord/reset", [this](const auto&, auto& res) {
    std::lock_guard lock(mutex_);
    reset_locked();
    set_json(res, 200, {{"ok", true}});
  });
}

// The caller holds mutex_. Entries are collected in a separate list and queued only once all have
// passed, so an error returned for the third leaves the first two out as well.
std::expected<void, std::string> SubstituteCoordinator::add_scripts(const ojson& doc) {
  if (doc.is_discarded()) return std::unexpected("the body is not valid JSON");
  // A single object is treated as a list of one.
  const ojson list = doc.is_array() ? doc : ojson::array({doc});
  std::vector<std::pair<std::string, Script>> parsed;
  for (const ojson& entry : list) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
      return std::unexpected("each script needs a \"path\"");
    }
    Script script;
    script.status = entry.value("status", 200);
    // The number of requests the script answers: 1 when unset, 0 skips the entry, and a negative
    // number never runs out because serve() counts down only from above zero.
    script.times = entry.value("times", 1);
    script.delay_ms = entry.value("delay_ms", 0);
    script.drop = entry.value("drop", false);
    script.hang = entry.value("hang", false);
    if (entry.contains("json")) {
      script.body = entry["json"].dump();
      script.content_type = "application/json";
    } else if (entry.contains("body")) {
      if (!entry["body"].is_string()) return std::unexpected("\"body\" must be a string; use \"json\" for a value");
      script.body = entry["body"].get<std::string>();
      // The type follows the text unless content_type is given: [1,2] is sent as JSON, while oops
      // is sent as plain text.
      script.content_type = ojson::accept(script.body) ? "application/json" : "text/plain";
    }
    if (entry.contains("content_type")) script.content_type = entry.value("content_type", "");
    if (script.times == 0) continue;
    parsed.emplace_back(entry["path"].get<std::string>(), std::move(script));
  }
  // New scripts queue up behind those already waiting for the same path and are used in the order
  // given.
  for (auto& [path, script] : parsed) scripts_[path].push_back(std::move(script));
  return {};
}

// Decides and records under the lock, then waits and answers outside it. A script goes before any
// fault, and the endpoint's own method runs only when neither takes the request.
void SubstituteCoordinator::serve(const httplib::Request& req, httplib::Response& res, Endpoint endpoint) {
  long long seq = 0;
  std::optional<Script> script;
  FaultDecision fault;
  // Read on arrival and handed to hold_request(), so that a release made during the delay is not
  // missed.
  const long long releases = releases_.now();
  ojson drop_record;  // a drop's record, written once the drop has been tried
  {
    std::lock_guard lock(mutex_);
    seq = ++request_seq_;
    if (auto found = scripts_.find(req.path); found != scripts_.end() && !found->second.empty()) {
      Script& front = found->second.front();
      // Copied, because the script may leave the queue on the next line and is still needed after
      // the lock is gone.
      script = front;
      // With times 2, the first request leaves 1 and the second reaches 0 and removes the script.
      if (front.times > 0 && --front.times == 0) found->second.pop_front();
    } else {
      // Scripted requests never get here, so they do not count towards "every N" and use up no
      // random draw.
      fault = faults_.decide(req.path);
    }
    ojson record = request_record(req, seq, script ? "script" : fault_name(fault.kind));
    if (fault.delay_ms > 0) record["delay_ms"] = fault.delay_ms;
    const bool drop = script ? script->drop : fault.kind == FaultKind::Drop;
    // Whether a drop works is known only after the attempt, so its line in the file waits for
    // drop_and_record(); the copy in requests_ is added now and corrected if need be.
    if (drop) {
      drop_record = record;
    } else {
      requests_file_.append(record);
    }
    requests_.push_back(std::move(record));
    // take_result() will not see this result, so the task's flight ends here. That holds for a
    // script with status 200 too, while a request that is merely slowed goes on to take_result()
    // as usual.
    if (!drop && req.path == "/v1/worker/result" && (script || fault.kind != FaultKind::None)) {
      note_failed_result(req.body);
    }
  }

  // Waits without the lock, so other requests are served in the meantime.
  delay_.wait(script ? script->delay_ms : fault.delay_ms);
  if (!drop_record.is_null()) {
    if (drop_and_record(seq, std::move(drop_record), req)) return;
    // No connection was found to drop: the request is answered as if no drop
    // had been asked for, as its record now says.
    if (script) {
      script->drop = false;
    } else {
      fault.kind = FaultKind::None;
    }
  }
  if (script) {
    if (script->hang) {
      hold_request(req, releases_, releases);
      return;
    }
    res.status = script->status;
    res.set_content(script->body, script->content_type);
    return;
  }
  switch (fault.kind) {
    case FaultKind::None:
      (this->*endpoint)(req, res, seq);
      return;
    case FaultKind::Drop:
      return;  // handled above
    case FaultKind::Hang:
      hold_request(req, releases_, releases);
      return;
    case FaultKind::Unauthorized:
      set_json(res, 401, {{"error", "token not accepted"}});
      return;
    case FaultKind::ServerError:
      set_json(res, 500, {{"error", "injected fault"}});
      return;
    case FaultKind::NotJson:
      res.status = 200;
      res.set_content(kHtmlPage, "text/html");
      return;
  }
}

// The caller holds mutex_ and must keep it while using the result, which points into tokens_. A
// known token also marks its worker as seen just now; an unknown one gives null.
const std::string* SubstituteCoordinator::worker_of(const std::string& token) {
  const auto found = tokens_.find(token);
  if (found == tokens_.end()) return nullptr;
  workers_[found->second].last_seen = wall_ms();
  return &found->second;
}

void SubstituteCoordinator::health(const httplib::Request&, httplib::Response& res, long long) {
  std::lock_guard lock(mutex_);
  const long long now = wall_ms();
  int online = 0;
  for (const auto& [id, worker] : workers_) {
    if (now - worker.last_seen <= kOnlineWindowMs) ++online;
  }
  set_json(res, 200, {{"workers", online}});
}

void SubstituteCoordinator::register_worker(const httplib::Request& req, httplib::Response& res, long long) {
  const ojson body = ojson::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) {
    set_json(res, 400, {{"error", "registration needs a JSON object with a string \"id\""}});
    return;
  }
  const std::string id = body["id"].get<std::string>();
  std::lock_guard lock(mutex_);
  // Two 64-bit draws of 16 hex digits each, plus the closing zero: 16 + 16 + 1 = 33.
  char token[33];
  std::snprintf(token, sizeof token, "%016llx%016llx", static_cast<unsigned long long>(token_random_()),
                static_cast<unsigned long long>(token_random_()));
  tokens_[token] = id;
  // Registering an id again adds a token while the older ones stay valid. The worker's
  // capabilities are replaced, but its earnings remain.
  Worker& worker = workers_[id];
  // A registration without a list of capabilities offers text.
  worker.capabilities =
      body.contains("capabilities") && body["capabilities"].is_array() ? body["capabilities"] : ojson::array({"text"});
  worker.last_seen = wall_ms();
  ++registrations_;
  set_json(res, 200, {{"token", token}, {"id", id}});
}

void SubstituteCoordinator::next_task(const httplib::Request& req, httplib::Response& res, long long seq) {
  const std::string token = req.get_param_value("token");
  std::lock_guard lock(mutex_);
  const std::string* worker = worker_of(token);
  if (worker == nullptr) {
    set_json(res, 401, {{"error", "unknown token"}});
    return;
  }
  const std::optional<ojson> taken = take_task(workers_[*worker]);
  if (!taken) {
    // A JSON null with status 200 tells the worker that there is nothing for it now.
    set_json(res, 200, nullptr);
    return;
  }
  const ojson& task = *taken;
  // An entry that is no task is still sent, but makes no handout and counts as nothing in flight.
  if (is_task(task)) {
    handouts_.push_back({.number = static_cast<long long>(handouts_.size()) + 1,
                         .task_id = task["taskId"],
                         .token = token,
                         .worker = *worker,
                         .request_seq = seq,
                         .time = wall_ms()});
    // Counted per token and per worker, because one worker may hold several tokens: with one open
    // task on each of two tokens, the first maximum is 1 and the second 2.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_by_token_[token]);
    max_in_flight_worker_ = std::max(max_in_flight_worker_, ++in_flight_by_worker_[*worker]);
  }
  set_json(res, 200, task);
}

// The first pending entry this worker may have: a task of a modality it
// registered for, or an entry that is no task. A looping list starts its next
// cycle when the current one holds nothing for the worker; what is left of
// the old cycle is then dropped.
std::optional<ojson> SubstituteCoordinator::take_task(const Worker& worker) {
  const auto fits = [&](const ojson& entry) {
    return options_.any_modality || !is_task(entry) || offers(worker.capabilities, needed_capability(entry));
  };
  auto found = std::ranges::find_if(pending_, fits);
  // The test against tasks_ matters: without it, a worker that no task suits would start a new
  // cycle with every request and throw away what is pending for the others.
  if (found == pending_.end() && options_.loop && std::ranges::any_of(tasks_, fits)) {
    ++cycle_;
    pending_.clear();
    for (const ojson& task : tasks_) pending_.push_back(fresh_task(task, cycle_));
    found = std::ranges::find_if(pending_, fits);
  }
  if (found == pending_.end()) return std::nullopt;
  // Moved out first, because erase() destroys the entry and invalidates the iterator.
  ojson task = std::move(*found);
  pending_.erase(found);
  return task;
}

// The caller holds mutex_; the pointer leads into handouts_. If handouts 1 and 3 share an id and
// only 3 is answered, 1 is returned; once both are answered, 3 is, and the result counts as a
// duplicate.
SubstituteCoordinator::Handout* SubstituteCoordinator::find_handout(const ojson& task_id) {
  // The latest handout with this id that has no answer yet, else the latest.
  Handout* latest = nullptr;
  for (auto it = handouts_.rbegin(); it != handouts_.rend(); ++it) {
    // Ids compare as JSON values, so 7 and "7" are different tasks.
    if (it->task_id != task_id) continue;
    if (it->answered == 0) return &*it;
    if (latest == nullptr) latest = &*it;
  }
  return latest;
}

// Lowers the in-flight counts once per handout, however often it is called: a result lost to a
// fault settles its task, and the retry that arrives later must not lower them again.
void SubstituteCoordinator::settle(Handout& handout) {
  if (handout.settled) return;
  handout.settled = true;
  --in_flight_by_token_[handout.token];
  --in_flight_by_worker_[handout.worker];
}

bool SubstituteCoordinator::drop_and_record(long long seq, ojson record, const httplib::Request& req) {
  // The drop is made under the lock: the client sees its connection close at
  // once, and may ask for the next task or the stats straight away; those
  // requests wait here until the drop is on record (a failed result has
  // ended its task's flight).
  std::lock_guard lock(mutex_);
  const bool dropped = drop_connection(req);
  const bool scripted = record["outcome"] == "script";
  if (!dropped) {
    record["outcome"] = scripted ? "script" : "ok";
    // Other requests may have been recorded during the delay, so the record is looked up by its
    // number, starting from the newest.
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      if ((*it)["seq"] == seq) {
        (*it)["outcome"] = record["outcome"];
        break;
      }
    }
  }
  requests_file_.append(record);
  // If no drop took place, an unscripted result goes on to take_result(), which settles it. A
  // scripted one gets the script's answer instead and so counts as failed either way.
  if (req.path == "/v1/worker/result" && (dropped || scripted)) note_failed_result(req.body);
  return dropped;
}

// The caller holds mutex_. Each failed delivery is counted, but "answered" stays as it was, so a
// later retry can still be accepted.
void SubstituteCoordinator::note_failed_result(const std::string& body) {
  const ojson doc = ojson::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("taskId")) return;
  if (Handout* handout = find_handout(doc["taskId"])) {
    ++handout->result_faults;
    settle(*handout);
  }
}

// Sorts a result into accepted, duplicate, unknown task or unknown token, and records it under
// that status in every case. Only an accepted one can earn the reward.
void SubstituteCoordinator::take_result(const httplib::Request& req, httplib::Response& res, long long) {
  const ojson body = ojson::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("taskId")) {
    set_json(res, 400, {{"ok", false}, {"error", "a result needs token, taskId and answer"}});
    return;
  }
  const std::string token = body.value("token", "");
  const ojson answer = body.value("answer", ojson());
  std::lock_guard lock(mutex_);
  const std::string* worker = worker_of(token);
  std::string status = "accepted";
  Handout* handout = worker != nullptr ? find_handout(body["taskId"]) : nullptr;
  if (worker == nullptr) {
    status = "unknown-token";
    ++unknown_token_results_;
  } else if (handout == nullptr) {
    status = "unknown-task";
    ++unknown_task_results_;
  } else if (handout->answered > 0) {
    // find_handout() prefers an open handout, so getting an answered one means that each handout
    // of this id already has its answer.
    status = "duplicate";
    ++duplicates_;
    ++handout->answered;
  } else {
    ++handout->answered;
    settle(*handout);
    // A result sent with another token than the task was handed out to is counted but still
    // accepted, and the reward goes to the worker that sent it.
    if (handout->token != token) ++token_mismatches_;
    if (answer == kFailureMarker) {
      ++error_answers_;
    } else {
      workers_[*worker].earned += options_.reward;
    }
  }
  ojson line = {
      {"time", wall_ms()},        {"token", token},   {"worker", worker != nullptr ? ojson(*worker) : ojson()},
      {"taskId", body["taskId"]}, {"answer", answer}, {"status", status}};
  results_file_.append(line);
  results_.push_back(std::move(line));
  // Duplicates and unknown tasks are answered like accepted results; the difference shows only in
  // the records and stats.
  if (worker == nullptr) {
    set_json(res, 401, {{"ok", false}, {"error", "unknown token"}});
  } else {
    set_json(res, 200, {{"ok", true}});
  }
}

void SubstituteCoordinator::earnings(const httplib::Request& req, httplib::Response& res, long long) {
  const std::string token = req.get_param_value("token");
  std::lock_guard lock(mutex_);
  const std::string* worker = worker_of(token);
  if (worker == nullptr) {
    set_json(res, 401, {{"error", "unknown token"}});
    return;
  }
  set_json(res, 200, {{"earned", workers_[*worker].earned}});
}

// Returns a copy made under the lock, so the caller can use it while new requests arrive.
ojson SubstituteCoordinator::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

ojson SubstituteCoordinator::results() const {
  std::lock_guard lock(mutex_);
  return results_;
}

ojson SubstituteCoordinator::stats() const {
  std::lock_guard lock(mutex_);
  long long answered = 0;
  long long unanswered = 0;
  long long result_faults = 0;
  ojson handouts = ojson::array();
  for (const Handout& h : handouts_) {
    // Counts handouts, not answers: one answered three times adds 1 here, and the two repeats
    // appear under duplicates.
    answered += h.answered > 0 ? 1 : 0;
    unanswered += h.answered == 0 ? 1 : 0;
    result_faults += h.result_faults;
    handouts.push_back({{"number", h.number},
                        {"taskId", h.task_id},
                        {"token", h.token},
                        {"worker", h.worker},
                        {"request_seq", h.request_seq},
                        {"time", h.time},
                        {"answered", h.answered},
                        {"result_faults", h.result_faults}});
  }
  // "requests" includes preflights but not control requests, since only the former take a sequence
  // number.
  return {{"requests", request_seq_},
          {"registrations", registrations_},
          {"handed_out", handouts_.size()},
          {"answered", answered},
          {"unanswered", unanswered},
          {"result_faults", result_faults},
          {"duplicates", duplicates_},
          {"unknown_task_results", unknown_task_results_},
          {"unknown_token_results", unknown_token_results_},
          {"token_mismatches", token_mismatches_},
          {"error_answers", error_answers_},
          {"max_in_flight", max_in_flight_},
          {"max_in_flight_worker", max_in_flight_worker_},
          {"remaining_tasks", pending_.size()},
          {"handouts", std::move(handouts)}};
}

}  // namespace quiltane::tools
