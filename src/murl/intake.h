// intake: the listener's message intake and delivery to its agent, through the
// endpoint, the spool and the perch's `.idle-ready` marker.
#pragma once

#include <chrono>

#include "murl/poll.h"

namespace kiv {

/// The due alarms go into the spool, after each wait; for an idle agent with
/// nothing else waiting each is printed as soon as its row is stored, ahead
/// of the pulse file's rewrite.
Step fire_alarms_after_wait(ListenerRun& run);

// The perch's `.idle-ready` marker, through the path fixed at start-up. A
// write that fails leaves the marker owed (RunMarkers): it then counts as
// present, and retry_failed_markers writes it at a later pass. While the
// watches follow the perch, the listener knows the marker from its own
// changes and looks again only after news of someone else's.
bool idle_ready_exists(ListenerRun& run);
void touch_idle_ready(ListenerRun& run);
void remove_idle_ready(ListenerRun& run);
/// Whether a message may wait in the spool (KeptSpool::may_have_pending),
/// asked of the spool only when the watches told of a change to its files
/// since it was last found quiet, or cannot tell.
bool spool_may_have_pending(ListenerRun& run);
/// Writes again the markers whose writes failed (`.idle-ready`, `status`).
void retry_failed_markers(ListenerRun& run);

// Start-up steps 9 and 10, and main-cycle steps 4, 9 and 11.
Step drain_at_start_up(ListenerRun& run);
Step bind_at_start_up(ListenerRun& run);
Step check_spool_deadline(ListenerRun& run);
/// What the wait of one pass did; no later pass sees it.
struct WaitOutcome {
  /// The ending, when the wait ended the run.
  Step ending;
  /// A batch went to the idle agent: all that waited then was printed.
  bool delivered = false;
};
WaitOutcome wait_and_receive(ListenerRun& run, std::chrono::steady_clock::time_point deadline);
/// The idle delivery after the wait of the same pass, which `wait` tells.
Step deliver_when_idle(ListenerRun& run, const WaitOutcome& wait);
/// Whether the spool holds more than the last batch for an idle agent: the
/// next pass then comes without waiting.
bool spool_has_more_for_idle_agent(ListenerRun& run);
/// A message just went into the spool: while the agent is busy, the spool
/// deadline starts if it is not running yet.
void start_spool_deadline_if_busy(ListenerRun& run);
/// The endpoint's closing (marks the perch busy) and withdrawal.
void close_run_endpoint(ListenerRun& run);
void withdraw_run_endpoint(ListenerRun& run);
/// The termination that a Ctrl-C, a missing ready marker or a stop request
/// asks for: the endpoint withdrawn, the TERMINATED line, exit code 0.
ListenerEnding terminate_run(ListenerRun& run);

}  // namespace kiv
