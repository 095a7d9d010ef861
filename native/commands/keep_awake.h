#pragma once
// keep_awake: keeps the computer from going to sleep when idle while the
// worker earns, with a logind inhibitor. logind's Manager.Inhibit on the
// system bus hands out a file descriptor; the inhibitor lasts until that
// descriptor is closed, by release() or by the process's end. The process
// holds at most one.
//
// Blocking calls, all of one command within kBusLimit: the bridge runs them
// off the main thread.
#include <chrono>
#include <expected>
#include <string>

#include "platform/command_result.h"

namespace quiltane::awake {

// The inhibitor, as logind lists it: what it blocks, who and why, and how.
inline constexpr const char* kWhat = "idle:sleep";
inline constexpr const char* kWho = "ORVIK Quiltane";
inline constexpr const char* kWhy = "earning on the local model";
inline constexpr const char* kMode = "block";

// The time one command has on the system bus, for everything: making the
// connection, the bus's Hello and the method calls.
inline constexpr std::chrono::milliseconds kBusLimit{1000};

// The failures, as the page logs them.
inline constexpr const char* kNoSystemBus = "not available: no system bus";
inline constexpr const char* kNoLogind = "not available: no logind on the system bus";
inline constexpr const char* kBusNoAnswer = "no answer from the system bus within 1 s";
inline constexpr const char* kLogindNoAnswer = "no answer from logind within 1 s";

// Whether logind is on the bus at `system_bus`: the name
// org.freedesktop.login1 has an owner, or the bus can start one. False also
// when the bus does not answer within kBusLimit.
bool logind_available(const std::string& system_bus);

// Takes an inhibitor from logind on the bus at `system_bus` and keeps its
// descriptor, unless one is held already (then nothing is asked). Fails with
// kNoSystemBus, kNoLogind, kBusNoAnswer, kLogindNoAnswer or logind's
// refusal; nothing is held then.
std::expected<void, std::string> hold(const std::string& system_bus);

// Closes the held descriptor, which ends the inhibitor; nothing when none is
// held.
void release();

bool held();

}  // namespace quiltane::awake

namespace quiltane::commands {

// keep_awake: `state` "on" holds an inhibitor (see awake::hold), "off" lets
// it go. The value is whether one is held afterwards.
[[nodiscard]] CommandResult keep_awake(const std::string& state);

// keep_awake_available: whether logind is there to ask (awake::logind_available
// on this process's system bus).
[[nodiscard]] CommandResult keep_awake_available();

}  // namespace quiltane::commands
