// alarm_firing: the listener's alarm cache and the firing of due alarms into its spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kept_spool.h"
#include "murl/new_alarm.h"
#include "platform/fs.h"

namespace kiv {

/// The listener's in-memory view of its pulse file.
struct AlarmCache {
  /// Alarms not yet fired, in file order.
  std::vector<PulseEntry> entries;
  /// Stamp of the pulse file version that `entries` stands for.
  std::optional<platform::FileStamp> stamp;
  /// Alarms that fired but are still in the file because its rewrite failed;
  /// kept out of every reload and removed by a later rewrite.
  std::vector<PulseEntry> fired_unsaved;
  /// Due alarms of `entries` whose last spool write failed: they stay in the
  /// file and the cache and are tried again at every pass, but their failure
  /// is reported only once per streak and they do not shorten the wait.
  std::vector<PulseEntry> failing;
  /// Since when another process has held the pulse file's lock at every
  /// firing step (none while the lock is free).
  std::optional<std::chrono::steady_clock::time_point> lock_busy_since;
};

/// How long a firing step waits for another holder of the pulse file's lock
/// (a cancel holds it for a few milliseconds) before it leaves the due
/// alarms for the next pass.
inline constexpr std::chrono::milliseconds kFiringLockWait{100};

/// The message id of a fired alarm's spool row: kAlarmMessageIdPrefix, its
/// due second, its own id (for an alarm without one, which of the equal
/// alarms, same second and message, of one firing it is: 0 for the first),
/// and a digest of its message. A row with that id in the spool means the
/// alarm fired already, even while the pulse file still holds it.
std::string alarm_message_id(const PulseEntry& entry, std::size_t copy);

/// Whether `message_id` is the id of a fired alarm due at `epoch` with
/// `message`, whichever alarm of those it was.
bool is_fired_alarm_id(std::string_view message_id, std::int64_t epoch, std::string_view message);

/// An alarm just written into the spool through the kept connection: its
/// row and its text.
struct SpooledAlarm {
  std::int64_t row_id;
  std::string body;
};

/// Told of each alarm as soon as its row is in the spool (durable), before
/// the spool's .has-messages marker is written and the pulse file rewritten
/// (and while its lock is held): the listener may print it at once. Empty:
/// nobody is told.
using SpooledAlarmHook = std::function<void(const SpooledAlarm&)>;

/// Whether an alarm of the cache is due and not failing: one whose second
/// began after the last firing step, or that was written due.
bool alarm_due_now(const AlarmCache& cache);

/// Loads the pulse file into the cache, leaving out alarms that already fired.
/// Returns the number of entries loaded.
std::size_t reload_alarm_cache(AlarmCache& cache, const std::filesystem::path& pulse_file);

/// Rewrites the pulse file without the fired alarms (if any are pending);
/// on success the cache becomes the file's remainder and takes the stamp of
/// the file written. On failure the fired alarms stay remembered.
void save_fired_alarms(AlarmCache& cache, const std::filesystem::path& pulse_file);

/// Fires the due alarms of the cache that the pulse file still holds (under
/// its lock, see fire_held_alarms) and rewrites the file with what remains;
/// the cache becomes the file's remainder. An alarm the spool refuses stays
/// in both, and in `failing`. Returns how many went into the spool.
std::size_t fire_due_alarms(AlarmCache& cache, std::string_view murl_id,
                            const std::filesystem::path& pulse_file, KeptSpool* spool = nullptr,
                            const SpooledAlarmHook& spooled = {});

/// Fires every due alarm of the cache into the owner's spool and rewrites
/// the pulse file with what remains; an alarm the spool refused stays in
/// both. Returns the number of alarms spooled. An empty cache costs nothing.
/// The listener passes its kept spool connection (`spool`), which must be
/// the owner's; without one each alarm opens the spool.
std::uint64_t drain_due_into_cache(AlarmCache& cache, std::string_view murl_id,
                                   const std::filesystem::path& pulse_file,
                                   KeptSpool* spool = nullptr,
                                   const SpooledAlarmHook& spooled = {});

/// How the spool write of a fired alarm went.
enum class FireOutcome { spooled, failed };

/// Writes one alarm into the owner's spool as a TIMED PULSE message, with
/// `message_id` when given: a row of that id already in the spool means the
/// alarm fired before, and nothing is written (nor told to `spooled`). A
/// spool failure or a fault inside the spool write is reported on standard
/// error unless `quiet`; the call always returns normally.
FireOutcome fire_alarm(const PulseEntry& entry, std::string_view murl_id,
                       KeptSpool* spool = nullptr, bool quiet = false,
                       const SpooledAlarmHook& spooled = {},
                       const std::optional<std::string>& message_id = std::nullopt);

/// The TIMED PULSE body of an alarm fired at `fired_epoch`.
std::string timed_pulse_body(const PulseEntry& entry, std::int64_t fired_epoch);

bool idle_ready_exists(std::string_view murl_id);
void touch_idle_ready(std::string_view murl_id);
void remove_idle_ready(std::string_view murl_id);

}  // namespace kiv
