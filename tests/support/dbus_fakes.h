#pragma once
// D-Bus worlds for tests: a private message bus (dbus-daemon with a
// configuration of our own: no service directories, everything allowed) and
// python3-dbusmock services on it, started and stopped by the test itself.
#include <gio/gio.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiltane::test {

using namespace std::chrono_literals;

// Our own dbusmock templates (tests/support/dbusmock/NAME.py).
std::string dbusmock_template(const std::string& name);

class TestBus {
 public:
  TestBus();                                       // starts a private bus, ended with this object
  explicit TestBus(std::string existing_address);  // a bus that someone else runs
  ~TestBus();
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }  // the dbus-daemon; -1 for a bus that someone else runs
  bool has_owner(const std::string& name) const;
  bool wait_owner(const std::string& name, bool owned, std::chrono::milliseconds timeout = 15s) const;

  // Calls a method; the reply, or null with `error` set.
  GVariant* call(const std::string& name, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* parameters, std::string* error = nullptr) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

// One dbusmock process: `template_name` is a template of python3-dbusmock
// ("upower") or a path to one of ours. Waits until it owns `bus_name`.
class MockService {
 public:
  enum class Bus { System, Session };
  MockService(const TestBus& bus, Bus kind, const std::string& template_name, const std::string& bus_name,
              const nlohmann::json& parameters = nlohmann::json::object());
  ~MockService();
  MockService(const MockService&) = delete;
  MockService& operator=(const MockService&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  void stop();

 private:
  const TestBus& bus_;
  std::string bus_name_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A process held stopped (SIGSTOP) until resume() or the end of the scope:
// a bus daemon or a service that keeps its socket or its name and answers
// nothing. Declared after the object that owns the process, so that it is
// resumed before that object ends it.
class StoppedProcess {
 public:
  explicit StoppedProcess(pid_t pid);
  ~StoppedProcess() { resume(); }
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;

  bool stopped() const { return stopped_; }
  void resume();

 private:
  pid_t pid_;
  bool stopped_;
};

// UPower's OnBattery, changed with org.freedesktop.DBus.Properties.Set as
// upowerd itself would (dbusmock emits PropertiesChanged).
bool set_on_battery(const TestBus& bus, bool on_battery);

// Sets the idle time the idle-monitor mocks answer with.
bool set_mock_idle_ms(const TestBus& bus, const std::string& bus_name, const std::string& path, std::uint64_t ms);

// The inhibitors dbusmock's logind holds, each as (what, who, why, mode), in
// the order they were taken; none when ListInhibitors failed. The mock lets
// an inhibitor go once every copy of the descriptor it handed out is closed.
using Inhibitor = std::array<std::string, 4>;
std::optional<std::vector<Inhibitor>> logind_inhibitors(const TestBus& bus);

}  // namespace quiltane::test
