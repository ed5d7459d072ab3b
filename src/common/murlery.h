#pragma once

#include <filesystem>
#include <string_view>

namespace kiv {

// The tree below the home: `murlery/` holds one perch per listener and the
// agent registry, `pulses/` the alarm files. Every path below the home is
// formed here or from these names; nothing builds them by hand.

inline constexpr const char* kMurleryName = "murlery";
inline constexpr const char* kPulsesName = "pulses";
inline constexpr const char* kInboxName = "inbox";
inline constexpr const char* kReadyName = "ready";
inline constexpr const char* kPoisonName = "poison";
inline constexpr const char* kStopName = ".stop";
inline constexpr const char* kStatusName = "status";
inline constexpr const char* kIdleReadyName = ".idle-ready";
inline constexpr const char* kHasMessagesName = ".has-messages";
inline constexpr const char* kInfoName = "info.json";
inline constexpr const char* kSpoolName = "spool.db";
inline constexpr const char* kRegistryName = ".registry";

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

/// Deletes the perch's markers (ready, poison, .idle-ready, .has-messages)
/// and the inbox's *.msg files. Never fails; what it cannot delete stays.
void reset_perch(const std::filesystem::path& perch);

/// Deletes the files with the extension exactly "msg" directly in `inbox`;
/// subdirectories are neither deleted nor entered. Failures are ignored.
void delete_inbox_messages(const std::filesystem::path& inbox);

/// Deletes a file (never a directory), ignoring every failure.
void remove_file_quietly(const std::filesystem::path& path);

/// Whether any file system entry (a dangling link included) exists at `path`.
bool entry_exists(const std::filesystem::path& path);

}  // namespace kiv
