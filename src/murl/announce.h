// announce: the listener's announcement in its perch, info.json and the status file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/info_record.h"

namespace kiv {

/// The pid of another live listener that owns the perch, when the run must
/// refuse to start: not forced, `ready` present, not a hand-off child, and
/// `info.json` names a live process other than this one.
std::optional<std::uint32_t> live_owner(const std::filesystem::path& perch,
                                        const std::filesystem::path& ready, std::uint32_t own_pid,
                                        bool force);

/// The DUPLICATE warning text for the owner `pid`.
std::string duplicate_text(std::string_view murl_id, std::uint32_t pid);

/// The session to record: the given one, else MURL_SESSION_ID when set
/// (also when empty), else a new one.
std::string choose_session_id(const std::optional<std::string>& given);

/// "psyche" wins over "live"; without either, a perch whose readable record
/// says "live" stays live; otherwise "listener".
PerchState choose_state(bool psyche, bool live, const std::filesystem::path& info_file);

/// What the listener says about itself in its perch at start-up.
struct Announcement {
  std::string murl_id;
  std::string mode;
  std::uint32_t pid = 0;
  std::string session_id;
  PerchState state = PerchState::listener;
};

/// Writes a fresh info.json (fatal "Failed to serialize info.json" or
/// "Failed to write info.json") and records the project names.
void write_perch_record(const std::filesystem::path& info_file, const Announcement& announcement);

/// Writes the perch's status file, "STATUS:<id> pid=<pid> mode=<mode>",
/// whole in one step (a temporary renamed over it); says whether it was
/// written (the listener tries a failed write again).
bool write_status_file(const std::filesystem::path& perch, const Announcement& announcement);

}  // namespace kiv
