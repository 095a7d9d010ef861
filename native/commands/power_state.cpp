/*
 * Turns environment variables into a set of sources, asks them for battery and idle time, and
 * shapes the answers as JSON. Each power_state call reads the environment again and keeps nothing
 * here between calls. A source that is absent or silent yields unknown or null rather than an
 * error.
 */
#include "commands/power_state.h"

#include <sys/stat.h>

#include <cstdlib>

#include "commands/bus_time.h"

namespace quiltane::power {

namespace {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The value when it is set and not empty.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

}  // namespace

Environment current_environment() {
  return {env_var("DBUS_SYSTEM_BUS_ADDRESS"), env_var("DBUS_SESSION_BUS_ADDRESS"),
          env_var("XDG_RUNTIME_DIR"),         env_var("DISPLAY"),
          env_var("WAYLAND_DISPLAY"),         env_var("XDG_SESSION_TYPE")};
}

Sources sources_from(const Environment& env) {
  Sources sources;
  sources.system_bus = given(env.system_bus_address).value_or(dbus::kSystemBusSocket);
  if (auto address = given(env.session_bus_address)) {
    sources.session_bus = std::move(address);
  } else if (auto runtime = given(env.runtime_dir)) {
    // The append changes only the local copy: /run/user/1000 becomes /run/user/1000/bus. A path
    // that is missing or not a socket leaves session_bus unset.
    const std::string socket = runtime->append("/bus");
    struct stat st {};
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) sources.session_bus = "unix:path=" + socket;
  }
  sources.x_display = given(env.display);
  // Either sign is enough. With both DISPLAY and WAYLAND_DISPLAY set, x_display is filled in but
  // read_idle skips it.
  sources.wayland = given(env.wayland_display).has_value() || env.session_type == "wayland";
  return sources;
}

std::optional<Idle> read_idle(const Sources& sources) {
  if (sources.session_bus) {
    // Tests whether there is an answer, not its value: an idle time of 0 ms ends the search too.
    if (auto idle = session_bus_idle(*sources.session_bus)) return idle;
  }
  if (sources.x_display && !sources.wayland) {
    if (auto ms = x11_idle_ms(*sources.x_display)) return Idle{"x11", *ms};
  }
  return std::nullopt;
}

nlohmann::json state_json(const Battery& battery, const std::optional<Idle>& idle) {
  return {
      {"on_battery", battery.known && battery.on_battery},
      {"battery_known", battery.known},
      {"idle_ms", idle ? nlohmann::json(idle->ms) : nlohmann::json(nullptr)},
      {"idle_source", idle ? nlohmann::json(idle->source) : nlohmann::json(nullptr)},
  };
}

}  // namespace quiltane::power

namespace quiltane::commands {

CommandResult power_state() {
  const auto sources = power::sources_from(power::current_environment());
  return power::state_json(power::read_battery(sources), power::read_idle(sources));
}

}  // namespace quiltane::commands
