#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/trust.h"

namespace kiv {

// murlery: the tree below the home. `murlery/` holds one perch per listener
// and the agent registry, `pulses/` the alarm files. Every path below the
// home is formed by the operations of this module; nothing builds one by
// hand, and an id becomes a path component only here, through
// platform::path_from_utf8. The fixed names below are for the operations
// (and for tests that spell the layout out).

inline constexpr const char* kMurleryName = "murlery";
inline constexpr const char* kPulsesName = "pulses";
inline constexpr const char* kInboxName = "inbox";
inline constexpr const char* kReadyName = "ready";
inline constexpr const char* kPoisonName = "poison";
inline constexpr const char* kStopName = ".stop";
inline constexpr const char* kStatusName = "status";
inline constexpr const char* kIdleReadyName = ".idle-ready";
/// The listener's second name for the file it shows as `.idle-ready`, so
/// that marking the agent idle again links a file in instead of creating one.
inline constexpr const char* kIdleReadyKeptName = ".idle-ready.kept";
inline constexpr const char* kHasMessagesName = ".has-messages";
inline constexpr const char* kInfoName = "info.json";
inline constexpr const char* kSpoolName = "spool.db";
inline constexpr const char* kSpoolLogName = "spool.db-wal";
inline constexpr const char* kRegistryName = ".registry";
inline constexpr const char* kPulseExtension = ".json";
/// The lock file in a perch, holding the owner's pid in decimal and a line
/// feed (perch_owner). Never deleted while the perch exists: a new file
/// would be a new lock.
inline constexpr const char* kOwnerLockName = ".owner.lock";
/// A forced start's request that the perch's owner give way, holding the
/// requester's token (perch_owner).
inline constexpr const char* kTakeoverName = ".takeover";

/// The home: KIV_HOME when usable, else the default home. Creates it (with
/// missing parents) when nothing exists there. Fatal "Failed to create
/// KIV_HOME directory" or "Failed to create kiv home directory".
std::filesystem::path kiv_home_dir();

/// The home that kiv_home_dir() gives, without creating anything.
std::filesystem::path kiv_home_path();

/// The home that applies when KIV_HOME is not usable: LOCALAPPDATA/kiv, else
/// USERPROFILE/AppData/Local/kiv; on POSIX, when neither is set, the XDG data
/// home's kiv ($XDG_DATA_HOME/kiv, else $HOME/.local/share/kiv). Fatal
/// "LOCALAPPDATA or USERPROFILE must be set on Windows" when none applies.
std::filesystem::path default_kiv_home_dir();

// Each place below the home has two forms. The `_dir` operations (and the
// paths formed from them) create the directory they name when it is missing,
// as the listener and the stores need. The `_path` look-ups create nothing:
// for a caller that only looks (the tools that list, peek and stop) and must
// leave the home as it was.

/// home/murlery, created if missing; fatal "Failed to create murlery directory".
std::filesystem::path murlery_dir();
/// murlery/<murl_id>; the perch itself is not created.
std::filesystem::path perch_dir(std::string_view murl_id);
/// perch/ready.
std::filesystem::path ready_path(std::string_view murl_id);
/// perch/info.json.
std::filesystem::path info_path(std::string_view murl_id);
/// home/pulses, created if missing; fatal "Failed to create pulse directory".
std::filesystem::path pulse_dir();

/// home/murlery; nothing is created.
std::filesystem::path murlery_path();
/// murlery/<murl_id>; nothing is created.
std::filesystem::path perch_path(std::string_view murl_id);
/// home/pulses; nothing is created.
std::filesystem::path pulse_dir_path();

// The places inside a given murlery, perch or pulse directory: the fixed
// names joined on, without reading the environment or creating anything.

/// murlery/<murl_id>.
std::filesystem::path perch_in(const std::filesystem::path& murlery, std::string_view murl_id);
/// murlery/.registry.
std::filesystem::path registry_in(const std::filesystem::path& murlery);
/// perch/inbox.
std::filesystem::path inbox_in(const std::filesystem::path& perch);
/// perch/ready.
std::filesystem::path ready_in(const std::filesystem::path& perch);
/// perch/info.json.
std::filesystem::path info_in(const std::filesystem::path& perch);
/// perch/status.
std::filesystem::path status_in(const std::filesystem::path& perch);
/// perch/.stop.
std::filesystem::path stop_in(const std::filesystem::path& perch);
/// perch/.idle-ready.
std::filesystem::path idle_ready_in(const std::filesystem::path& perch);
/// perch/.idle-ready.kept.
std::filesystem::path idle_ready_kept_in(const std::filesystem::path& perch);
/// perch/.has-messages.
std::filesystem::path has_messages_in(const std::filesystem::path& perch);
/// perch/spool.db.
std::filesystem::path spool_in(const std::filesystem::path& perch);
/// perch/spool.db-wal: the spool's write-ahead log, where commits go first.
std::filesystem::path spool_log_in(const std::filesystem::path& perch);
/// perch/.owner.lock.
std::filesystem::path owner_lock_in(const std::filesystem::path& perch);
/// perch/.takeover.
std::filesystem::path takeover_request_in(const std::filesystem::path& perch);
/// perch/.takeover.<token>.<unpredictable number>.tmp: the request while it
/// is written.
std::filesystem::path takeover_temp_in(const std::filesystem::path& perch, std::string_view token);
/// A decimal number that nobody can predict (64 random bits), for the names
/// of temporaries: created exclusively under such a name, a temporary can be
/// neither planted beforehand nor reached through a planted link.
std::string unpredictable_number();

/// pulses/<murl_id>.json.
std::filesystem::path pulse_file_in(const std::filesystem::path& pulses, std::string_view murl_id);

/// Deletes the perch's markers (ready, poison, .idle-ready and its kept
/// name, .has-messages) and the inbox's *.msg files. Never fails; what it cannot delete stays.
void reset_perch(const std::filesystem::path& perch);

/// Deletes the files with the extension exactly "msg" directly in `inbox`;
/// subdirectories are neither deleted nor entered. Failures are ignored.
void delete_inbox_messages(const std::filesystem::path& inbox);

/// Deletes a file (never a directory), ignoring every failure.
void remove_file_quietly(const std::filesystem::path& path);

// The home's own files (markers, records, locks, the stores) are never
// reached through a link, which someone could have planted to make the
// system write a file of theirs choosing. A link found where one of them
// belongs is removed, so that the file is made anew in its place; what the
// link led to stays as it was, and a warn line says so.

/// Removes a link that stands where the home's own file `path` belongs. The
/// warn line's text when there was one, else none.
std::optional<std::string> remove_planted_link(const std::filesystem::path& path);

/// What write_own_file did.
struct OwnFileWritten {
  std::error_code error;
  /// The warn line's text when a link stood in the file's place.
  std::optional<std::string> replaced_link;
};

/// Writes one of the home's own files (platform::write_private_file),
/// replacing a link that stands in its place instead of writing through it.
OwnFileWritten write_own_file(const std::filesystem::path& path, std::string_view data);

/// "<path> <fault>; to mend it: <mend>": what is wrong with `path` and how
/// to mend it, as the refusals and the doctor say it.
std::string distrust_text(const std::filesystem::path& path, const platform::Distrust& distrust);

/// Why `dir` may not serve as one of the home's directories (the home, the
/// murlery, the pulses directory, a perch or its inbox): the path, what is
/// wrong and the command that mends it. None when it is the user's own and
/// nobody else may write it. Nothing is changed: a directory that another
/// user could write is never quietly taken over, since what it holds may be
/// theirs.
std::optional<std::string> private_dir_problem(const std::filesystem::path& dir);

/// Fatal "Refusing a directory that is not the user's own" when
/// private_dir_problem finds one.
void require_private_dir(const std::filesystem::path& dir);

/// Whether any file system entry (a dangling link included) exists at `path`.
bool entry_exists(const std::filesystem::path& path);

}  // namespace kiv
