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
  /// When this run's start began (start_order_now): a takeover request of an
  /// earlier start is ignored.
  std::int64_t start_order = 0;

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

}  // namespace kiv
