#include "power_state.h"

#include <sys/stat.h>

#include <cstdlib>

namespace quiltane::power {

namespace {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set(const std::optional<std::string>& value) { return value && !value->empty(); }

constexpr const char* kSystemBusSocket = "unix:path=/var/run/dbus/system_bus_socket";

}  // namespace

Environment current_environment() {
  return {env_var("DBUS_SYSTEM_BUS_ADDRESS"), env_var("DBUS_SESSION_BUS_ADDRESS"), env_var("XDG_RUNTIME_DIR"),
          env_var("DISPLAY"),                 env_var("WAYLAND_DISPLAY"),          env_var("XDG_SESSION_TYPE")};
}

Sources sources_from(const Environment& env) {
  Sources sources;
  sources.system_bus = set(env.system_bus_address) ? *env.system_bus_address : std::string(kSystemBusSocket);
  if (set(env.session_bus_address)) {
    sources.session_bus = env.session_bus_address;
  } else if (set(env.runtime_dir)) {
    const std::string socket = *env.runtime_dir + "/bus";
    struct stat st{};
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) sources.session_bus = "unix:path=" + socket;
  }
  if (set(env.display)) sources.x_display = env.display;
  sources.wayland = set(env.wayland_display) || env.session_type == "wayland";
  return sources;
}

std::optional<Idle> read_idle(const Sources& sources) {
  if (sources.session_bus) {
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
