/*
 * Runs a private dbus-daemon and python3-dbusmock services as child processes and talks to them
 * over a GDBus connection. TestBus owns the daemon, its temporary directory and the connection,
 * while MockService keeps a reference to a TestBus, which must therefore outlive it. Waiting for a
 * service means polling NameHasOwner, so no main loop has to run. The helpers at the end go
 * through TestBus::call and turn a failed call into false or nullopt.
 */
#include "dbus_fakes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace quiltane::test {

namespace {

// argv and an environment with `extra` (NAME=value entries) replacing what
// the test process has under those names.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int stdout_fd = -1) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Whole names are compared: with FOO=1 in `extra`, an inherited FOO=2 is dropped and FOOBAR=2
    // stays, so the child never sees two entries for a replaced name.
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), extra.begin(), extra.end());
  std::vector<char*> args, env;
  // These pointers borrow from argv and env_strings, which must stay unchanged until posix_spawn
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
  return pid;
}

// Sends SIGTERM, polls 500 times at 10 ms, about 5 s, then sends SIGKILL. The child is reaped on
// either path, and pid becomes -1 so that a second call returns at once. The guard keeps 0 and -1
// from kill, where they address many processes.
void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

GDBusConnection* connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("could not connect to the test bus " + address + ": " + message);
  }
  return connection;
}

}  // namespace

std::string dbusmock_template(const std::string& name) {
  return std::string(QUILTANE_DBUSMOCK_TEMPLATES) + "/" + name + ".py";
}

TestBus::TestBus() {
  char tmpl[] = "/tmp/quiltane-bus-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const auto config = dir_ / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir_.string()
                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ =
      spawn({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, {}, fds[1]);
  // With the parent's write end still open, the loop below would never see end of file if the
  // daemon died before printing its address.
  close(fds[1]);
  // The daemon prints its address once it listens.
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
  close(fds[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
  connection_ = connect(address_);
}

// pid_ stays -1 and dir_ empty, so the destructor closes the connection and leaves the bus itself
// running.
TestBus::TestBus(std::string existing_address) : address_(std::move(existing_address)) {
  connection_ = connect(address_);
}

TestBus::~TestBus() {
  if (connection_ != nullptr) {
    // The connection closes while the daemon still runs; the directory goes last because it holds
    // the daemon's configuration and socket.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  end(pid_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Waits at most 5000 ms, so a stopped service fails the call instead of hanging the test. A
// floating `parameters` is consumed, and the caller must unref the reply. NO_AUTO_START keeps the
// bus from launching a service to answer.
GVariant* TestBus::call(const std::string& name, const std::string& path, const std::string& interface,
                        const std::string& method, GVariant* parameters, std::string* error) const {
  GError* failure = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &failure);
  if (reply == nullptr && error != nullptr) *error = failure ? failure->message : "unknown error";
  if (failure) g_error_free(failure);
  return reply;
}

bool TestBus::has_owner(const std::string& name) const {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", name.c_str()));
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// The owner is looked up before the deadline is checked, so even a zero timeout looks once.
bool TestBus::wait_owner(const std::string& name, bool owned, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (has_owner(name) != owned) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

MockService::MockService(const TestBus& bus, Bus kind, const std::string& template_name, const std::string& bus_name,
                         const nlohmann::json& parameters)
    : bus_(bus), bus_name_(bus_name) {
  const bool system = kind == Bus::System;
  // The address travels in the environment variable that matches --system or --session, so
  // dbusmock joins the given bus and not the machine's.
  pid_ = spawn({"/usr/bin/python3", "-m", "dbusmock", system ? "--system" : "--session", "-t", template_name, "-p",
                parameters.dump()},
               {std::string(system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=") + bus.address()});
  ok_ = bus.wait_owner(bus_name, true);
}

MockService::~MockService() { stop(); }

// Waits up to 5 s for the name to leave the bus, so a successor can take it. A second call, as
// from the destructor, does nothing.
void MockService::stop() {
  end(pid_);
  if (ok_) bus_.wait_owner(bus_name_, false, 5s);
  ok_ = false;
}

// The pid is tested first because TestBus::pid() is -1 for a bus that someone else runs, and
// kill(-1) addresses every process it may signal.
StoppedProcess::StoppedProcess(pid_t pid) : pid_(pid), stopped_(pid > 0 && kill(pid, SIGSTOP) == 0) {}

void StoppedProcess::resume() {
  if (stopped_) kill(pid_, SIGCONT);
  stopped_ = false;
}

bool set_on_battery(const TestBus& bus, bool on_battery) {
  GVariant* reply =
      bus.call("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "Set",
               g_variant_new("(ssv)", "org.freedesktop.UPower", "OnBattery", g_variant_new_boolean(on_battery)));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool set_mock_idle_ms(const TestBus& bus, const std::string& bus_name, const std::string& path, std::uint64_t ms) {
  GVariant* reply =
      bus.call(bus_name, path, "org.freedesktop.DBus.Mock", "SetIdletime", g_variant_new("(t)", guint64{ms}));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::optional<std::vector<Inhibitor>> logind_inhibitors(const TestBus& bus) {
  GVariant* reply = bus.call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "ListInhibitors", nullptr);
  if (reply == nullptr) return std::nullopt;
  std::vector<Inhibitor> inhibitors;
  GVariantIter* list = nullptr;
  // The iterator is ours to free. The &s strings point into `reply`, so they are copied into each
  // Inhibitor before it is released.
  g_variant_get(reply, "(a(ssssuu))", &list);
  const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  guint32 uid = 0, pid = 0;
  while (g_variant_iter_loop(list, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
    inhibitors.push_back({what, who, why, mode});
  }
  g_variant_iter_free(list);
  g_variant_unref(reply);
  return inhibitors;
}

}  // namespace quiltane::test
