#pragma once
// A substitute for the network's coordinator on the loopback interface: it
// registers workers, hands out tasks from a list (each worker only those of
// the modalities it registered for), takes their results and keeps earnings,
// and records every request so that tests can check what a worker sent and
// when. Faults, scripted answers and outages let tests see how a worker copes
// with a coordinator that misbehaves or goes away.
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/held_request.h"
#include "common/outage.h"
#include "common/records.h"
#include "common/server_thread.h"
#include "faults.h"

namespace quiltane::tools {

using ojson = nlohmann::ordered_json;

struct CoordinatorOptions {
  std::string host = "127.0.0.1";
  int port = 0;                  // 0: any free port
  ojson tasks = ojson::array();  // task records, handed out in order
  bool loop = false;             // start over with fresh task ids when exhausted
  bool any_modality = false;     // hand every task to every worker, whatever it registered for
  std::string results_file;      // JSON lines, one per result received
  std::string requests_file;     // JSON lines, one per worker request
  double reward = 0.25;          // earned per accepted answer
  std::string faults;            // fault list, see faults.h
  std::uint64_t seed = 1;
  std::string origin = "quiltane://localhost";  // the page origin granted access
};

// Reads a tasks file: a JSON array of task records.
std::expected<ojson, std::string> load_tasks_file(const std::string& path);

class SubstituteCoordinator {
 public:
  explicit SubstituteCoordinator(CoordinatorOptions options);
  ~SubstituteCoordinator();
  SubstituteCoordinator(const SubstituteCoordinator&) = delete;
  SubstituteCoordinator& operator=(const SubstituteCoordinator&) = delete;

  std::expected<int, std::string> start();
  int port() const { return thread_.port(); }
  void stop();

  // Off the network (connections refused, held requests dropped) and back on
  // the same port, with everything it knows kept. Not from a request handler.
  void go_away() { outage_.go_away(); }
  std::expected<int, std::string> come_back() { return outage_.come_back(); }

  // The same views the /_coord/ endpoints give.
  ojson requests() const;
  ojson results() const;
  ojson stats() const;

 private:
  struct Script {
    int status = 200;
    std::string body;
    std::string content_type;
    int times = 1;  // negative: until reset
    int delay_ms = 0;
    bool drop = false;
    bool hang = false;  // held unanswered, as the hang fault does
  };
  struct Handout {
    long long number = 0;
    ojson task_id;
    std::string token;
    std::string worker;
    long long request_seq = 0;
    long long time = 0;
    int answered = 0;       // results accepted for it (more than one: duplicates)
    int result_faults = 0;  // result requests for it that got a fault or a script
    bool settled = false;   // a result request for it has arrived
  };
  struct Worker {
    ojson capabilities = ojson::array({"text"});
    long long last_seen = 0;
    double earned = 0;
  };
  using Endpoint = void (SubstituteCoordinator::*)(const httplib::Request&, httplib::Response&, long long seq);

  void install_routes();
  void install_control_routes();
  void serve(const httplib::Request& req, httplib::Response& res, Endpoint endpoint);
  // What the request log keeps of one request: when, what was asked, and how it was answered.
  ojson request_record(const httplib::Request& req, long long seq, std::string outcome) const;
  void health(const httplib::Request& req, httplib::Response& res, long long seq);
  void register_worker(const httplib::Request& req, httplib::Response& res, long long seq);
  void next_task(const httplib::Request& req, httplib::Response& res, long long seq);
  void take_result(const httplib::Request& req, httplib::Response& res, long long seq);
  void earnings(const httplib::Request& req, httplib::Response& res, long long seq);

  // Drops the request's connection and finishes its record, whose outcome
  // says whether the connection was in fact dropped. Gives that.
  bool drop_and_record(long long seq, ojson record, const httplib::Request& req);

  // Callers hold mutex_.
  const std::string* worker_of(const std::string& token);
  std::optional<ojson> take_task(const Worker& worker);
  Handout* find_handout(const ojson& task_id);
  void settle(Handout& handout);
  void note_failed_result(const std::string& body);
  void reset_locked();
  std::expected<void, std::string> add_scripts(const ojson& doc);

  CoordinatorOptions options_;
  httplib::Server server_;
  ServerThread thread_{server_};
  Releases releases_;  // frees the requests held by the hang fault
  Outage outage_{thread_, options_.host, [this] { releases_.release_all(); }};
  Delay delay_;
  JsonLinesFile requests_file_;
  JsonLinesFile results_file_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  mutable std::mutex mutex_;  // guards everything below
  std::mt19937_64 token_random_;
  FaultInjector faults_;
  std::map<std::string, std::string> tokens_;  // token -> worker id
  std::map<std::string, Worker> workers_;
  ojson tasks_ = ojson::array();  // the list; a looping list starts over from it
  std::deque<ojson> pending_;     // the tasks of the current cycle not handed out yet
  long long cycle_ = 0;
  std::vector<Handout> handouts_;
  std::map<std::string, int> in_flight_by_token_;
  std::map<std::string, int> in_flight_by_worker_;
  int max_in_flight_ = 0;
  int max_in_flight_worker_ = 0;
  long long registrations_ = 0;
  long long duplicates_ = 0;
  long long unknown_task_results_ = 0;
  long long unknown_token_results_ = 0;
  long long token_mismatches_ = 0;
  long long error_answers_ = 0;
  long long request_seq_ = 0;
  ojson requests_ = ojson::array();
  ojson results_ = ojson::array();
  std::map<std::string, std::deque<Script>> scripts_;
};

}  // namespace quiltane::tools
