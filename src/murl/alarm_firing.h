#pragma once

#include <cstdint>
#include <filesystem>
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
};

/// Loads the pulse file into the cache, leaving out alarms that already fired.
/// Returns the number of entries loaded.
std::size_t reload_alarm_cache(AlarmCache& cache, const std::filesystem::path& pulse_file);

/// Rewrites the pulse file without the fired alarms (if any are pending);
/// on success the cache becomes the file's remainder and takes the stamp of
/// the file written. On failure the fired alarms stay remembered.
void save_fired_alarms(AlarmCache& cache, const std::filesystem::path& pulse_file);

/// Fires the due alarms of the cache that the pulse file still holds (under
/// its lock, see fire_held_alarms) and rewrites the file with what remains;
/// the cache becomes the file's remainder. Returns how many fired.
std::size_t fire_due_alarms(AlarmCache& cache, std::string_view murl_id,
                            const std::filesystem::path& pulse_file, KeptSpool* spool = nullptr);

/// Fires every due alarm of the cache into the owner's spool and rewrites
/// the pulse file with what remains. An empty cache costs nothing. The
/// listener passes its kept spool connection (`spool`), which must be the
/// owner's; without one each alarm opens the spool.
void drain_due_into_cache(AlarmCache& cache, std::string_view murl_id,
                          const std::filesystem::path& pulse_file, KeptSpool* spool = nullptr);

/// What split_due leaves and fires.
struct SplitDue {
  std::vector<PulseEntry> kept;   // not yet due, in order
  std::vector<PulseEntry> fired;  // handed to fire_alarm, in order
  std::uint64_t count() const { return fired.size(); }
};

/// Fires every entry whose epoch is at or before now; keeps the others.
SplitDue split_due(const std::vector<PulseEntry>& entries, std::string_view murl_id,
                   KeptSpool* spool = nullptr);

/// Writes one alarm into the owner's spool as a TIMED PULSE message. Spool
/// failures and faults inside the spool write are reported on standard
/// error; the call always returns normally.
void fire_alarm(const PulseEntry& entry, std::string_view murl_id, KeptSpool* spool = nullptr);

/// The TIMED PULSE body of an alarm fired at `fired_epoch`.
std::string timed_pulse_body(const PulseEntry& entry, std::int64_t fired_epoch);

bool idle_ready_exists(std::string_view murl_id);
void touch_idle_ready(std::string_view murl_id);
void remove_idle_ready(std::string_view murl_id);

}  // namespace kiv
