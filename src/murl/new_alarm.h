#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace kiv {

// The alarm store: one pulse file per listener identity, a pretty-printed
// JSON array of {"epoch", "message"[, "purpose"]} objects. Every writer holds
// the lock file beside the pulse file while it reads, writes and renames, and
// replaces the file whole through a temporary file of its own; readers take
// no lock, because a rename never shows them a half-written file.

/// One pending alarm: due at or after `epoch` (seconds since the Unix epoch).
struct PulseEntry {
  std::int64_t epoch = 0;
  std::string message;

  bool operator==(const PulseEntry&) const = default;
};

/// The current time in whole seconds since the Unix epoch. Fatal "System
/// clock before UNIX epoch" when the clock reads earlier.
std::int64_t now_secs();

/// pulse_dir() / (murl_id + ".json"); creates the pulses directory if it is
/// missing (fatal "Failed to create pulse directory").
std::filesystem::path pulse_file_path(std::string_view murl_id);

/// The lock file that every writer of the pulse file `path` holds: the pulse
/// file's name with ".lock" appended, in the same directory.
std::filesystem::path pulse_lock_path(const std::filesystem::path& path);

/// A temporary name beside `path` that no other writer uses:
/// "<name>.<pid>.<n>.tmp", with "new_alarm.json" as the name when the path
/// has no usable last component, in the parent directory (or ".").
std::filesystem::path pulse_temp_path(const std::filesystem::path& path);

/// Appends an alarm to the identity's pulse file; reports nothing. A file that
/// exists but cannot be read is left as it is.
void create_alarm(std::string_view murl_id, std::int64_t epoch, std::string_view message);

/// create_alarm that returns why nothing was written (the pulse directory's
/// creation failure stays fatal).
Result<void, std::string> try_create_alarm(std::string_view murl_id, std::int64_t epoch,
                                           std::string_view message);

/// A pulse file's alarms and the stamp of the file they were read from.
struct PulseLoad {
  std::vector<PulseEntry> entries;
  std::optional<platform::FileStamp> stamp;
};

/// Reads the alarms of a pulse file, skipping malformed elements. The stamp is
/// taken before the content; none when nothing exists at `path`. A damaged or
/// unreadable file gives no entries (and its stamp).
PulseLoad load_pulse_file(const std::filesystem::path& path);

/// Replaces the pulse file with exactly `entries` ("[]" when empty); reports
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
/// file is left as it was.
Result<PulseRewrite, std::string> remove_fired_alarms(const std::filesystem::path& path,
                                                      const std::vector<PulseEntry>& fired);

}  // namespace kiv
