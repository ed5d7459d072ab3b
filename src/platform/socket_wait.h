#pragma once

// The waits of the socket calls, alike on every system: each implementation
// passes its own poll in, so that no system call is made here.

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/net.h"

namespace kiv::platform {

/// Milliseconds until `deadline` for the system's poll, rounded up so that a
/// wait that times out ends at or after the deadline, never a little before
/// it; 0 once it has passed.
int wait_ms_until(std::chrono::steady_clock::time_point deadline);

/// The instant `timeout_ms` milliseconds from now (negative counts as 0).
std::chrono::steady_clock::time_point deadline_after_ms(int timeout_ms);

/// The timed_out error "<what> timed out".
IoError timed_out_error(std::string_view what);

// In both waits below, `poll(timeout_ms)` is one wait of the system's poll
// (-1: no limit) and gives more than 0 when something is ready, 0 when the
// time ran out, less than 0 when it failed; after a failure `interrupted()`
// says whether a signal cut the wait short. An interrupted wait is made again
// with the time that is left.

/// Waits by `poll` until `deadline`; gives the last poll's result.
template <class Poll, class Interrupted>
int poll_until(std::chrono::steady_clock::time_point deadline, Poll poll, Interrupted interrupted) {
  for (;;) {
    const int rc = poll(wait_ms_until(deadline));
    if (rc >= 0 || !interrupted()) return rc;
  }
}

/// Waits by `poll` until something is ready, or until `deadline` passes (none:
/// no limit) with timed_out_error(what); a failure that is no interruption
/// gives `failure()`.
template <class Poll, class Interrupted, class Failure>
Result<void, IoError> poll_until_ready(Deadline deadline, std::string_view what, Poll poll,
                                       Interrupted interrupted, Failure failure) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      if (std::chrono::steady_clock::now() >= *deadline) return Err(timed_out_error(what));
      timeout = wait_ms_until(*deadline);
    }
    const int rc = poll(timeout);
    if (rc > 0) return {};
    if (rc < 0 && !interrupted()) return Err(failure());
  }
}

}  // namespace kiv::platform
