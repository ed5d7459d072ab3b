// poll: the listener's set-up and main cycle, run_listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv_version.h"
#include "murl/unproven_bounds.h"

namespace kiv {

/// The version that the listener names in its READY line and `murl --version`.
inline constexpr const char* kVersionText = "kiv v" KIV_VERSION;

/// How a listener's run ended. Only the listener program turns an ending
/// into a process exit code; everyone else just reads it.
struct ListenerEnding {
  enum class Kind {
    exit,      // the run ended with an exit code
    returned,  // single delivery done in the main cycle: the run returned
  };
  Kind kind = Kind::exit;
  int code = 0;

  static ListenerEnding exit_with(int code) { return {Kind::exit, code}; }
  static ListenerEnding returned() { return {Kind::returned, 0}; }
  bool operator==(const ListenerEnding&) const = default;
};

/// How long messages may wait in the spool of a busy agent before they are
/// delivered anyway.
inline constexpr std::chrono::milliseconds kSpoolTimeout = std::chrono::seconds(300);

/// The most that held messages may take; beyond it received frames are
/// refused, and their senders keep them.
inline constexpr std::size_t kMaxHeldBytes = std::size_t{64} << 20;

/// Set (to any non-empty value), the murl program runs its listener with
/// strict peers; a strict listener hands it on to its successor.
inline constexpr const char* kStrictPeersVariable = "KIV_STRICT_PEERS";

/// What one listener run is asked to do, from the murl program (or a test)
/// to the run.
struct ListenerOptions {
  std::string murl_id;
  /// Free text recorded in the perch.
  std::string mode;
  /// Take the perch over from a running owner, and reset it.
  bool force = false;
  bool live = false;
  bool psyche = false;
  /// The longest single wait of the main cycle. Changes end the wait as
  /// they come (see pass_wait.h): this only bounds the safety pass, which
  /// comes at least once a minute whatever is given.
  std::uint64_t poll_ms = 60000;
  /// The session to record; none: the environment's, else a new one.
  std::optional<std::string> session_id;
  /// End this long after start-up with a PULSE_TRIGGER line.
  std::optional<std::uint64_t> exit_after_secs;
  /// End after the first batch of messages.
  bool single_delivery = false;
  /// Refuse frames of senders that did not prove they are this user's.
  bool strict_peers = false;
  /// When the start began (start_order_now, read as early as the program
  /// can); none: when the run first asks for the perch. The newest start
  /// wins a takeover.
  std::optional<std::int64_t> start_order;

  // Knobs that only tests turn.
  /// The length of the spool deadline.
  std::chrono::milliseconds spool_timeout = kSpoolTimeout;
  /// The most that held messages may take.
  std::size_t max_held_bytes = kMaxHeldBytes;
  /// The bounds of senders that did not prove they are this user's.
  UnprovenLimits unproven_limits;
};

/// The listener's whole run: set-up, the main cycle and one ending. Fatal
/// conditions throw FatalError.
ListenerEnding run_listener(ListenerOptions options);

/// run_listener with its parameters one by one, as the check driver passes
/// them.
ListenerEnding run_listener(std::string murl_id, std::string mode, bool force, bool live,
                            bool psyche, std::uint64_t poll_ms,
                            std::optional<std::string> session_id,
                            std::optional<std::uint64_t> exit_after_secs, bool single_delivery);

/// A step that may end the run.
using Step = std::optional<ListenerEnding>;

/// The record of a run, in listener_run.h.
struct ListenerRun;

/// Start-up step 1: the murlery, the perch and every path of the run, from
/// its murl_id (the home and the murlery are created if missing).
void resolve_run_paths(ListenerRun& run);

/// One pass of the main cycle, once start-up is done.
Step run_pass(ListenerRun& run);

/// The longest single wait of the main cycle: `poll_ms` is capped to this.
inline constexpr std::uint64_t kMaxPollMs = 2147483647;

/// When the cycle's wait ends: after `poll_ms`, or earlier when the second
/// `next_due` (an epoch) begins sooner. The alarm bound uses the exact time
/// left until that second starts, so an alarm fires within moments of it.
std::chrono::steady_clock::time_point listener_deadline(std::uint64_t poll_ms,
                                                        std::optional<std::int64_t> next_due);

/// Whether the perch of `murl_id` in `murlery` holds a stop request.
bool stop_requested(std::string_view murl_id, const std::filesystem::path& murlery);
/// Deletes the stop request, ignoring failure.
void clear_stop_request(std::string_view murl_id, const std::filesystem::path& murlery);

}  // namespace kiv
