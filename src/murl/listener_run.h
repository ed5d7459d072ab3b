#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/kept_spool.h"
#include "common/launch.h"
#include "common/listener.h"
#include "murl/alarm_firing.h"
#include "murl/drops.h"
#include "murl/poll.h"
#include "platform/interrupt.h"
#include "platform/owner_lock.h"
#include "platform/std_output.h"

namespace kiv {

/// A received message that could not be put into the spool yet. Its sender
/// is answered once it is printed or stored.
struct HeldMessage {
  std::string from_id;
  std::string body;
  PendingAnswer answer;
};

/// The state one listener run keeps across the passes of its main cycle.
/// Shared by the modules of the listener; nobody else sees it.
struct ListenerRun {
  /// The perch's ownership lock, held from before the perch reset to the end
  /// of the run. Declared first, so that it is released after everything
  /// else of the run has been let go.
  std::optional<platform::OwnerLock> owner_lock;
  /// The token of this run's takeover request while it stands unanswered.
  std::optional<std::string> takeover_token;

  /// What the run was asked to do; fixed for the run.
  ListenerOptions options;

  // Paths and identity, fixed at start-up.
  std::filesystem::path murlery;
  std::filesystem::path perch;
  std::filesystem::path ready;
  std::filesystem::path info;
  std::filesystem::path pulse_file;
  /// The perch's `.idle-ready` and `.stop` markers. Every pass looks at
  /// them, so their paths are built once; a perch removed meanwhile simply
  /// holds neither, as the path operations would find.
  std::filesystem::path idle_ready;
  std::filesystem::path stop_file;
  std::filesystem::path takeover_file;
  std::uint32_t pid = 0;

  std::optional<Endpoint> endpoint;
  /// The spool's connection, kept for the run; fired alarms and received
  /// messages go in through it and drains read it.
  KeptSpool spool;
  AlarmCache alarms;
  std::optional<std::chrono::steady_clock::time_point> pulse_deadline;
  std::optional<std::chrono::steady_clock::time_point> spool_deadline;
  /// Received messages whose spool write failed; retried every pass.
  std::vector<HeldMessage> held;
  /// When the last refusal of strict mode was reported, and how many were
  /// refused since without a line of their own.
  std::optional<std::chrono::steady_clock::time_point> refusal_noted;
  int refusals_unnoted = 0;
  /// Spool rows that were printed but whose marking failed; marked before
  /// the next batch is read, which waits until then.
  std::vector<std::int64_t> printed_unmarked;
  /// The last batch read left rows behind it in the spool.
  bool spool_has_more = false;
  std::optional<std::filesystem::path> drop_root;
  /// The drop files looked for at every pass, below `drop_root`.
  std::vector<DropFile> drop_files;
  std::set<std::string> seen_drops;
  /// What the last look at the plug-in record found, so that an unchanged
  /// record is not read again at every pass.
  ListenerExeLookup successor_lookup;
  std::optional<platform::InterruptSlot> interrupt;
  /// Lets a blocked write of EVENT lines give up at an interrupt; made at
  /// the first write, kept to the end of the run. Declared after the slot
  /// whose flag it watches.
  std::optional<platform::OutputWatch> output_watch;
};

/// Start-up step 1: the murlery, the perch and every path of the run, from
/// its murl_id (the home and the murlery are created if missing).
void resolve_run_paths(ListenerRun& run);

/// A step that may end the run.
using Step = std::optional<ListenerEnding>;

/// One pass of the main cycle, once start-up is done.
Step run_pass(ListenerRun& run);

// Ownership of the perch.
/// Takes the perch's lock; refuses (DUPLICATE, 1) when another listener
/// holds it, unless forced: then it asks the owner to give way first.
Step take_ownership(ListenerRun& run);
/// Ends the run when a forced start has asked it to give way.
Step check_takeover(ListenerRun& run);

// Alarms: the due ones go into the spool, after each wait; for an idle
// agent with nothing else waiting each is printed as soon as its row is
// stored, ahead of the pulse file's rewrite.
Step fire_alarms_after_wait(ListenerRun& run);

/// What the early print of one firing did: the alarms printed as soon as
/// their rows were in the spool; whether one could not be (the rest then
/// wait for the drain, behind it); and how the output failed, if it did.
/// Each firing starts a new one; no later pass sees it.
struct EarlyAlarms {
  std::size_t printed = 0;
  bool stopped = false;
  std::optional<platform::OutputOutcome> output_failure;
};
/// The hook that prints the alarms of one firing early, recording in
/// `early`, which must outlive the firing; none when the agent is busy or
/// something waits before them.
SpooledAlarmHook early_alarm_printer(ListenerRun& run, EarlyAlarms& early);
/// Ends the batch that the early print of one firing made, if it made one.
Step finish_early_alarms(ListenerRun& run, const EarlyAlarms& early);

// The perch's `.idle-ready` marker, through the path fixed at start-up.
bool idle_ready_exists(const ListenerRun& run);
void touch_idle_ready(const ListenerRun& run);
void remove_idle_ready(const ListenerRun& run);

// Message intake and delivery.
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
bool spool_has_more_for_idle_agent(const ListenerRun& run);
/// A message just went into the spool: while the agent is busy, the spool
/// deadline starts if it is not running yet.
void start_spool_deadline_if_busy(ListenerRun& run);
/// The endpoint's closing (marks the perch busy) and withdrawal.
void close_run_endpoint(ListenerRun& run);
void withdraw_run_endpoint(ListenerRun& run);

// Project drop files.
Step handle_drops(ListenerRun& run);

// Hand-off to a successor program.
Step hand_off_if_successor(ListenerRun& run);

}  // namespace kiv
