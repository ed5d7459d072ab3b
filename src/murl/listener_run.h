// listener_run: the record of one listener run, shared by the listener's modules.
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
#include "murl/announce.h"
#include "murl/drops.h"
#include "murl/pass_wait.h"
#include "murl/poll.h"
#include "murl/recent_ids.h"
#include "murl/unproven_bounds.h"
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
  /// The proven sender's id of the message, if it named one.
  std::optional<std::string> message_id = std::nullopt;
  /// What it counts against the bounds of unproven senders while it waits
  /// (0 for a proven sender's).
  std::size_t unproven_bytes = 0;
};

/// Where the run's files are: built once at start-up, from the murl_id, by
/// the murlery's path operations, and never changed. Every pass looks at the
/// markers, so their paths are not built again; a perch removed meanwhile
/// simply holds none of them, as the path operations would find.
struct RunPaths {
  std::filesystem::path murlery;
  std::filesystem::path perch;
  std::filesystem::path ready;
  std::filesystem::path info;
  std::filesystem::path pulse_file;
  std::filesystem::path idle_ready;
  std::filesystem::path idle_ready_kept;
  std::filesystem::path stop_file;
  std::filesystem::path takeover_file;
};

/// The run's hold on its perch. The lock is taken before the perch is reset
/// and let go only by the run's end or by a hand-off to a successor; the
/// token stands for this run's own takeover request until the lock is
/// granted, so that the run never gives way to its own request.
struct RunOwnership {
  std::optional<platform::OwnerLock> lock;
  std::optional<std::string> takeover_token;
  /// When this run's start began (start_order_now), set once before the lock
  /// is first asked for: a takeover request of an earlier start is ignored.
  std::int64_t start_order = 0;
};

/// The messages on their way to the agent. What keeps it true:
/// - a received message is in one place only: the spool, `held` (when the
///   spool refused it), or printed and answered;
/// - `held` keeps arrival order, takes at most the options' max_held_bytes,
///   and is retried before a newer message goes into the spool, so that no
///   message overtakes an older one; at an ending it goes to the spool;
/// - `printed_unmarked` holds rows that were printed but not yet marked; no
///   batch is read until they are marked, so none is printed twice;
/// - `spool_has_more` is what the last batch read found, and is reset by
///   each read;
/// - `printed_ids` holds the message ids of the last messages printed (a
///   printed frame's id is also recorded in the spool, and a printed row
///   holds its own): a frame or row of an id printed already is answered or
///   marked, never printed again;
/// - `spool_deadline` runs only while the agent is busy and something
///   waits; every pass that finds the agent idle or nothing waiting clears
///   it.
struct RunIntake {
  std::optional<Endpoint> endpoint;
  /// The spool's connection, kept for the run; fired alarms and received
  /// messages go in through it and drains read it.
  KeptSpool spool;
  std::optional<std::chrono::steady_clock::time_point> spool_deadline;
  std::vector<HeldMessage> held;
  std::vector<std::int64_t> printed_unmarked;
  bool spool_has_more = false;
  RecentIds printed_ids;
  /// What unproven senders sent lately and what of it still waits: every
  /// message taken from one counts until it is printed.
  UnprovenBounds unproven;
  /// When the last refusal of an unproven sender was reported, and how many
  /// were refused since without a line of their own.
  std::optional<std::chrono::steady_clock::time_point> refusal_noted;
  int refusals_unnoted = 0;
};

/// The project drop files. Looked for only when the working directory of
/// the start could be read (`root`); `seen` holds the path texts reported
/// and forgets each one at the first pass that finds it gone.
struct RunDrops {
  std::optional<std::filesystem::path> root;
  /// The drop files looked for at every pass, below `root`.
  std::vector<DropFile> files;
  std::set<std::string> seen;
};

/// The run's console. The interrupt slot, when one was free, is the run's
/// from start-up to its end; the output watch, made at the first write of
/// EVENT lines, lets a blocked write give up at an interrupt, and is
/// declared after the slot whose flag it watches.
struct RunConsole {
  std::optional<platform::InterruptSlot> interrupt;
  std::optional<platform::OutputWatch> output_watch;
};

/// Perch markers whose writes failed: every pass writes each again until it
/// is there. While `.idle-ready` is owed the agent counts as idle, as the
/// listener last marked it, so that nothing received meanwhile waits for the
/// spool deadline; removing the marker (before a batch) lets the debt go.
struct RunMarkers {
  bool idle_ready_owed = false;
  /// Whether `.idle-ready` is there, as far as the listener knows without
  /// looking: kept while the watches follow the perch and no news of the
  /// marker came but of the listener's own changes; none: look.
  std::optional<bool> idle_ready_known;
  /// What the `status` file should say, while its write has failed.
  std::optional<Announcement> status_owed;
};

/// The state one listener run keeps across the passes of its main cycle, in
/// its parts; nothing that one pass alone computes. Shared by the modules
/// of the listener; nobody else sees it.
struct ListenerRun {
  /// Declared first, so that the perch's lock is released after everything
  /// else of the run has been let go.
  RunOwnership ownership;
  /// What the run was asked to do; fixed for the run.
  ListenerOptions options;
  RunPaths paths;
  /// The own process id, fixed at start-up.
  std::uint32_t pid = 0;
  RunIntake intake;
  RunMarkers markers;
  /// The alarms of the pulse file not yet fired; every pass first reloads
  /// them when the file's stamp has changed.
  AlarmCache alarms;
  /// When the run ends with a PULSE_TRIGGER line (from exit_after_secs).
  std::optional<std::chrono::steady_clock::time_point> pulse_deadline;
  RunDrops drops;
  /// The directory watches that end the cycle's wait.
  RunWatch watch;
  /// What the last look at the plug-in record found, so that an unchanged
  /// record is not read again at every pass.
  ListenerExeLookup successor_lookup;
  RunConsole console;
};

}  // namespace kiv
