#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::checks {

// The regression checks of the listener: each takes an identity of its own
// in a process-wide isolated home, schedules an alarm, runs the listener on
// a thread and waits at most five seconds for the alarm to reach the spool.

/// Makes the isolated home and sets HOME, USERPROFILE, KIV_HOME and
/// KIV_TRAMPOLINE_GUARD, once per process; later callers wait for the first.
void prepare_check_environment();

/// label + "-" + pid + "-" + nanoseconds since the epoch.
std::string check_id(std::string_view label);

/// Deletes the identity's pulse file and its whole perch, ignoring failures.
void clear_check_state(std::string_view id);

/// Whether the alarm of `id` is seen fired (the pulse file reads "[]", or an
/// undelivered TIMED PULSE message waits in the spool) within `limit`.
bool wait_for_fire(std::string_view id, std::chrono::milliseconds limit);

/// The two check bodies: none on success, else the failure message.
std::optional<std::string> startup_scan_check();
std::optional<std::string> mid_iteration_check();

/// Listener threads of this process that have not ended yet.
int running_listener_threads();

/// Waits until every listener thread has ended, at most `limit`.
bool wait_for_listener_threads(std::chrono::milliseconds limit);

inline constexpr const char* kStartupFailure =
    "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
inline constexpr const char* kMidIterationFailure =
    "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";

}  // namespace kiv::checks
