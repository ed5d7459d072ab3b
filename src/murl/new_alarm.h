// new_alarm: the alarm store, one pulse file of pending alarms per identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace kiv {

// The alarm store: one pulse file per listener identity, a pretty-printed
// JSON array of {"epoch", "message"[, "purpose"][, "id"][, "every" | "daily"]}
// objects. Every writer holds
// the lock file beside the pulse file while it reads, writes and renames, and
// replaces the file whole through a temporary file of its own; readers take
// no lock, because a rename never shows them a half-written file.

/// How an alarm comes again once it has fired: every `every_secs` seconds
/// (member "every", an integer), or each day at the local clock time `daily`
/// (member "daily", "HH:MM"); neither for an alarm that fires once. A
/// program that reads neither member (an earlier version) fires such an
/// alarm once and removes it.
struct AlarmRule {
  std::int64_t every_secs = 0;
  std::string daily{};

  bool recurs() const { return every_secs > 0 || !daily.empty(); }
  bool operator==(const AlarmRule&) const = default;
};

/// The longest "every" that is read: a year.
inline constexpr std::int64_t kMaxEverySecs = 366 * std::int64_t{86400};

/// `text` as a daily rule's clock time ("HH:MM", two digits each, 00:00 to
/// 23:59), or none.
std::optional<std::pair<int, int>> daily_clock(std::string_view text);

/// One pending alarm: due at or after `epoch` (seconds since the Unix epoch).
struct PulseEntry {
  std::int64_t epoch = 0;
  std::string message;
  /// The alarm's own identity (kAlarmEntryIdChars lower-case hex digits of
  /// random bits), given when it was set, so that two alarms of the same
  /// second and message are still two. Empty for an alarm that an older
  /// program wrote: equal ones of those are told apart by their order.
  std::string id{};
  /// How it comes again once fired (nothing: it fires once).
  AlarmRule rule{};

  bool operator==(const PulseEntry&) const = default;
};

/// The due second of the occurrence of a recurring alarm after the one due
/// at entry.epoch: the first one later than `now` (occurrences missed while
/// no listener ran fire as one), or none for an alarm that does not recur
/// or has no later occurrence to be had.
std::optional<std::int64_t> next_occurrence(const PulseEntry& entry, std::int64_t now);

inline constexpr std::size_t kAlarmEntryIdChars = 32;

/// The current time in whole seconds since the Unix epoch. Fatal "System
/// clock before UNIX epoch" when the clock reads earlier.
std::int64_t now_secs();

/// pulse_file_in(pulse_dir(), murl_id); creates the pulses directory if it is
/// missing (fatal "Failed to create pulse directory").
std::filesystem::path pulse_file_path(std::string_view murl_id);

/// The same path, formed without creating anything: for tools that only look
/// (or change a file only when it is there).
std::filesystem::path pulse_file_path_as_is(std::string_view murl_id);

/// The lock file that every writer of the pulse file `path` holds: the pulse
/// file's name with ".lock" appended, in the same directory.
std::filesystem::path pulse_lock_path(const std::filesystem::path& path);

/// A temporary name beside `path` that no other writer uses and nobody can
/// predict: "<name>.<pid>.<unpredictable number>.tmp", with "new_alarm.json" as the name when the
/// path has no usable last component, in the parent directory (or ".").
std::filesystem::path pulse_temp_path(const std::filesystem::path& path);

/// Appends an alarm to the identity's pulse file; reports nothing. A file that
/// exists but cannot be read is left as it is; one that is not a JSON array
/// is kept aside (see AlarmWritten).
void create_alarm(std::string_view murl_id, std::int64_t epoch, std::string_view message);

/// What create_alarm did besides appending the alarm.
struct AlarmWritten {
  /// The new alarm's identity (PulseEntry::id).
  std::string id;
  /// Where a pulse file that was not a JSON array went: renamed, in the same
  /// directory, to its name + ".damaged-" + the epoch second (and "-2", "-3",
  /// ... when that name is taken). The new file holds only the new alarm.
  std::optional<std::filesystem::path> damaged_kept_at;
};

/// create_alarm that returns why nothing was written (the pulse directory's
/// creation failure stays fatal), or what it did with a damaged file.
/// Another writer's lock is waited for at most `lock_wait` (none: as long as
/// it is held); a program that a user runs passes kAlarmLockWait, so that a
/// writer stopped while it holds the lock cannot freeze it.
/// An alarm with a `rule` comes again: when the listener fires an
/// occurrence, its rewrite of the pulse file puts the next one in its place
/// (next_occurrence) in the same replacement of the file.
Result<AlarmWritten, std::string> try_create_alarm(
    std::string_view murl_id, std::int64_t epoch, std::string_view message,
    std::optional<std::chrono::milliseconds> lock_wait = std::nullopt, const AlarmRule& rule = {});

/// The longest time `murl alarm` waits for another writer's lock on the
/// pulse file.
inline constexpr std::chrono::seconds kAlarmLockWait{3};

/// How the error of a writer that met another holder's lock begins.
inline constexpr std::string_view kPulseLockBusy = "another process holds the pulse file's lock";

/// The most of a pulse file that is read, in bytes: far more than the
/// alarms a user sets (a million short ones fit). A larger file is neither
/// read nor replaced, and no writer makes one.
inline constexpr std::size_t kPulseFileMaxBytes = std::size_t{64} * 1024 * 1024;

/// A pulse file's alarms and the stamp of the file they were read from.
struct PulseLoad {
  std::vector<PulseEntry> entries;
  std::optional<platform::FileStamp> stamp;
  /// Why no alarm was read from a file that is larger than
  /// kPulseFileMaxBytes: a reader says so rather than fire nothing in
  /// silence.
  std::optional<std::string> over_bound;
};

/// Reads the alarms of a pulse file, skipping malformed elements. The stamp is
/// taken before the content; none when nothing exists at `path`. A damaged or
/// unreadable file gives no entries (and its stamp); one over the bound also
/// says so in `over_bound`.
PulseLoad load_pulse_file(const std::filesystem::path& path);

/// Replaces the pulse file with exactly `entries` ("[]" when empty), each
/// with its id when it has one; reports
/// nothing, and on failure the file keeps its previous content.
void save_pulse_file(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

/// The least epoch later than now_secs(), or none.
std::optional<std::int64_t> next_alarm_epoch(const std::vector<PulseEntry>& entries);

/// What a pulse file holds after the listener's rewrite, and the stamp of the
/// file as it was left (none when no pulse file exists).
struct PulseRewrite {
  std::vector<PulseEntry> remaining;
  std::optional<platform::FileStamp> stamp;
};

/// The listener's rewrite after firing: under the pulse file's lock, re-reads
/// the file, removes one equal element for each entry of `fired` and writes
/// the rest. Alarms appended since the listener's load are kept. A missing
/// file stays missing; nothing is written when nothing matched. On error the
/// file is left as it was. The lock is tried once, without waiting: a lock
/// that another process holds is an error, and the caller tries again later.
Result<PulseRewrite, std::string> remove_fired_alarms(const std::filesystem::path& path,
                                                      const std::vector<PulseEntry>& fired);

/// What fire_held_alarms fired and how it left the pulse file.
struct HeldFiring {
  /// The alarms that the firing put into the spool, in the order of `due`.
  std::vector<PulseEntry> fired;
  /// The file after the rewrite, or why it could not be had. When the lock
  /// or the read failed, nothing was fired; when only the rewrite failed,
  /// the fired alarms are still in the file.
  Result<PulseRewrite, std::string> rewrite = PulseRewrite{};
  /// The lock was held by another process all the time it was tried for.
  bool lock_busy = false;
};

/// The listener's firing: under the pulse file's lock, re-reads the file,
/// calls `fire` for each entry of `due` that the file still holds (one equal
/// element each, the id included) and writes the file without those that
/// `fire` says went into the spool (a recurring one stays, due at its next
/// occurrence, its other members as they were); one it refused stays in the file, and
/// every element left stays as it was, members this program does not read
/// included. An alarm that a cancel
/// removed after the listener's load is therefore never fired, and one that
/// fired is never left for a cancel to report as removed. A missing file
/// fires nothing and stays missing. Another holder's lock is waited for at
/// most `lock_wait`.
HeldFiring fire_held_alarms(const std::filesystem::path& path, const std::vector<PulseEntry>& due,
                            const std::function<bool(const PulseEntry&)>& fire,
                            std::chrono::milliseconds lock_wait = std::chrono::milliseconds(0));

/// Which pending alarms a cancel removes: all of them, or every alarm due at
/// `epoch`, narrowed to those whose message is `message` when one is given.
/// The short id of a pending alarm, as `murl alarms` shows it and `murl
/// cancel` takes it: kAlarmShortIdChars lower-case hex digits of a hash of
/// its due second and its message. It stays the same while the alarm waits
/// and needs no field in the pulse file that older programs would drop;
/// equal alarms (the same second and message) share it. A recurring alarm's
/// is a hash of its own id (PulseEntry::id) instead, so that it stays the
/// same for the whole series.
std::string alarm_short_id(const PulseEntry& entry);
inline constexpr std::size_t kAlarmShortIdChars = 8;

struct CancelSelector {
  bool all = false;
  std::int64_t epoch = 0;
  std::optional<std::string> message;
  /// When given, the alarms of this short id (epoch and message unused).
  std::optional<std::string> short_id{};

  bool matches(const PulseEntry& entry) const;
};

/// Removes the alarms that `selector` names from the pulse file, under its
/// lock (waited for at most kAlarmLockWait), through a temporary file of its own; every other
/// element stays as it was. Returns the alarms removed, in file order (none: nothing is written; a
/// missing file stays missing).
Result<std::vector<PulseEntry>, std::string> cancel_alarms(const std::filesystem::path& path,
                                                           const CancelSelector& selector);

}  // namespace kiv
