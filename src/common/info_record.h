#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace kiv {

// The perch record `info.json`: who owns the perch, since when, in which mode
// and state, under which process and session, and where it was started.

/// What kind of listener occupies a perch.
enum class PerchState { listener, capsule, live, psyche, spine, touch, working };

/// The state's name in the record: "listener", "capsule", ...
std::string_view to_string(PerchState state);
/// The state a name stands for (exact, case-sensitive), or none.
std::optional<PerchState> perch_state_from_string(std::string_view name);

/// A process id, or a word such as "BUSY" in its place.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t pid) { return {pid}; }
  static PidValue text(std::string word) { return {std::move(word)}; }
  /// The process id when this is the numeric form.
  std::optional<std::uint32_t> as_number() const;
  bool operator==(const PidValue&) const = default;
};

/// The largest info.json that is read; a larger one counts as damaged.
inline constexpr std::size_t kInfoRecordMaxBytes = 256 * 1024;

/// The `pid` word of a perch whose listener has stopped listening.
inline constexpr const char* kBusyPid = "BUSY";

/// One project seen in a perch.
struct ProjectHistoryEntry {
  std::string name, branch, first_seen, last_seen;
  bool operator==(const ProjectHistoryEntry&) const = default;
};

/// An element of `project_history`: an entry object, or a bare project name
/// (the form the project-name update writes).
using ProjectHistoryItem = std::variant<ProjectHistoryEntry, std::string>;

/// The record, fields in the order in which their keys are written.
struct InfoJson {
  std::string murl_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<ProjectHistoryItem> project_history;
  bool operator==(const InfoJson&) const = default;
};

/// A fresh record: numeric `pid`, `started` the local time stamp of now, no
/// `parent_id`, no `agent_id`, empty `project_history`.
InfoJson make_info_json(std::string murl_id, std::string mode, std::uint32_t pid,
                        std::string session_id, PerchState state,
                        std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

/// Compact JSON, keys in field order, absent fields omitted, `project_history`
/// only when not empty; bare names stay strings. Fatal "Failed to serialize
/// info.json" when a text field is not valid UTF-8.
std::string serialize_info_json(const InfoJson& record);

/// The record that `text` holds, or none when it is not a readable record.
std::optional<InfoJson> parse_info_json(std::string_view text);

/// The record in `info_file`, or none when it is missing or not readable.
std::optional<InfoJson> read_info_json(const std::filesystem::path& info_file);

/// Replaces `info_file` with `record` (owner-only file). Fatal "Failed to
/// serialize info.json" or "Failed to write info.json".
void write_info_json(const std::filesystem::path& info_file, const InfoJson& record);

/// Replaces `info_file` whole with `bytes`: they go into a uniquely named
/// owner-only file beside it, which is then renamed over it, so that a reader
/// sees the old or the new content, never a part. No temporary file remains.
std::error_code replace_info_file(const std::filesystem::path& info_file, std::string_view bytes);

/// The numeric `pid` of the record in `perch_dir`, or none (no readable
/// record, or a word in place of the pid).
std::optional<std::uint32_t> read_perch_pid(const std::filesystem::path& perch_dir);

/// Rewrites a readable record with `pid` "BUSY", everything else as read.
/// An unreadable record is left alone; a failed write is ignored.
void mark_perch_busy(const std::filesystem::path& info_file);

/// mark_perch_busy, but only while the record names `pid` as its listener:
/// a listener that stops must not mark the record of a newer one busy.
void mark_perch_busy_if_owned(const std::filesystem::path& info_file, std::uint32_t pid);

/// Nanoseconds since the Unix epoch, "-", this process's id. Fatal "System
/// clock before UNIX epoch".
std::string new_session_id();

/// The path as UTF-8 text (bad bytes replaced by U+FFFD), every "\" made
/// "/", and a leading verbatim prefix "//?/" removed.
std::string normalize_path(const std::filesystem::path& path);

}  // namespace kiv
