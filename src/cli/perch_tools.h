#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/relay.h"

namespace kiv {

// The tools that look at listeners from outside: which perches there are,
// whether their listeners run, and a way to stop one. They only read, except
// that `murl stop` writes the perch's stop request, which the listener
// itself consumes.

/// How long `murl stop` waits for the listener to end, unless told.
inline constexpr std::uint64_t kDefaultStopWaitSecs = 5;

/// The longest wait that `murl stop` accepts.
inline constexpr std::uint64_t kMaxStopWaitSecs = 86400;

/// What `murl list` shows of one perch. Counts that could not be read are
/// none.
struct PerchSummary {
  std::string id;
  bool running = false;
  std::optional<std::uint32_t> pid;  // the record's numeric pid
  std::optional<std::string> mode;
  std::optional<std::string> state;
  std::optional<std::string> project;   // the last project the record names
  std::optional<std::string> endpoint;  // the registered address
  std::optional<std::string> peers;     // "strict" or "open"; none: the listener takes no proofs
  std::optional<std::int64_t> undelivered;
  std::optional<std::int64_t> alarms;
  std::optional<std::int64_t> next_alarm;  // least pending epoch
  std::optional<BridgeStatus> bridge;      // the running bridge's status, as it keeps it
};

/// A listener found running in a perch.
struct RunningListener {
  std::optional<std::uint32_t> pid;  // none while a new owner has not named itself
  bool by_lock = false;              // it holds the perch's ownership lock
};

/// The listener that runs in the perch of `murl_id`: the holder of the
/// perch's ownership lock when the perch has a lock file; otherwise (a
/// listener of a version without the lock) the live process that the record
/// names while the `ready` marker is there. Creates nothing.
std::optional<RunningListener> running_listener(std::string_view murl_id);

/// Every id the home keeps something of, by id: each perch, and each pulse
/// file of an id without one. Reads only; creates nothing. A home without a
/// murlery has no perches; a murlery that cannot be read to its end gives
/// the error, naming the directory, rather than the perches seen before it.
Result<std::vector<PerchSummary>, std::string> survey_perches();

/// `murl list` as a table: a header, then one row per summary, in columns
/// as wide as their widest cell (id, running or stopped, pid of a running
/// listener, state, peers, undelivered messages, pending alarms, when the
/// next one is due), `now` being the current epoch. An id that holds a blank
/// is quoted. Nothing at all for no summaries.
std::string list_table(const std::vector<PerchSummary>& summaries, std::int64_t now);

/// The summaries as one JSON array, one object per perch.
std::string list_json(const std::vector<PerchSummary>& summaries);

/// murl list: one line per perch, or with `json` one JSON array.
int list_tool(bool json);

/// murl stop: asks the listener of `murl_id` to stop (its `.stop` request)
/// and waits up to `wait` for it to end. 0 when it ended, kExitFailure when
/// none was running, kExitFatal when it did not end in time (the request is
/// then withdrawn, so that it cannot stop a later listener).
/// murl forget: removes what the home keeps of a stopped `murl_id`: its
/// perch (spool included), its pulse file with its lock and damaged copies,
/// and its registry row. Refused (kExitFailure, saying what waits) while a
/// listener runs there, and, unless `force`, while messages or alarms wait;
/// kExitFailure too when nothing is kept for the id.
int forget_tool(std::string_view murl_id, bool force);

/// With `json`, also prints {"id", "outcome", "pid"} on standard output, the
/// outcome one of "stopped", "ended" (before it took the request),
/// "not_running" and "timed_out".
int stop_tool(std::string_view murl_id, std::chrono::seconds wait, bool json = false);

}  // namespace kiv
