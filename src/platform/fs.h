#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace kiv::platform {

// Everything under the home belongs to one user: directories this system
// creates there are owner-only (0700 on POSIX) and files owner read-write
// (0600), whatever the umask. Windows gives new entries the rights of their
// directory, which below the user's profile are the user's alone.

/// Creates `dir` and its missing parents, each new one owner-only. An entry
/// that already exists (of any kind) or appears meanwhile is success.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// The home's own files are never reached through a link: a link at their
// path (a symbolic link, on Windows any reparse point) is refused with
// std::errc::too_many_symbolic_link_levels and left as it is, so that what
// it leads to is never written; anything there but a regular file (a FIFO,
// a device) is refused with std::errc::invalid_argument.

/// Creates or truncates `path` with owner-only rights and writes `data`.
/// With `sync`, the data is flushed to disk before the file is closed.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view data,
                                   bool sync = false);

/// write_private_file of a file that must be new: anything at `path`, a
/// link included, is refused with std::errc::file_exists. For temporaries,
/// under names that nobody else can predict.
std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view data,
                                       bool sync = false);

/// Removes a link that stands at `path` (the link itself, never what it
/// leads to). Whether there was one; nothing else there is touched.
Result<bool, std::error_code> remove_link(const std::filesystem::path& path);

/// Creates an empty owner-only file at `path` unless something exists there.
std::error_code create_private_file_if_missing(const std::filesystem::path& path);

/// Flushes to disk the directory entry that names `path`, so that a
/// replacement or creation of `path` that has returned outlasts a power loss.
/// Where replacing a file already writes its entry through (Windows), this
/// only checks that the directory exists.
std::error_code sync_directory_entry(const std::filesystem::path& path);

/// Puts the file `from` in the place of `to`, replacing what is there, in
/// one step: a reader sees the old file or the new one, never a mix. Where
/// the system refuses to replace a file that a reader holds open (Windows),
/// the replacement is tried again for a short while before it fails.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

/// Gives the file `existing` the second name `name` (a hard link): both then
/// name the one file, and removing either leaves the other. Nothing is
/// created or copied. std::errc::file_exists when something is at `name`
/// already; another error where the file system has no links.
std::error_code link_file(const std::filesystem::path& existing, const std::filesystem::path& name);

/// Removes the entry at `path` unless it is a directory (a link is removed
/// itself, never what it leads to). std::errc::no_such_file_or_directory
/// when nothing is there; another error, and nothing removed, for a
/// directory or an entry the system will not remove.
std::error_code remove_file(const std::filesystem::path& path);

/// Reads a whole file. The file is held open only while it is read, and on
/// Windows it is shared for reading, writing and deletion, so that a writer
/// can replace it meanwhile.
Result<std::string, std::error_code> read_file(const std::filesystem::path& path);

/// One entry of a directory: its name, and whether it is a directory itself
/// (a link is not followed, so a link to a directory is not one).
struct DirectoryEntry {
  std::filesystem::path name;
  bool is_directory = false;
};

/// Every entry of the directory `dir` but "." and "..", in no set order;
/// std::errc::no_such_file_or_directory when there is none. A listing that
/// cannot be read to its end is an error, never a shorter list. Paths of any
/// length (on Windows, past MAX_PATH too).
Result<std::vector<DirectoryEntry>, std::error_code> list_directory(
    const std::filesystem::path& dir);

/// Deletes the regular files directly in `dir` whose names `pick` accepts.
/// Nothing else is touched: not a link (nor what it leads to), not a
/// directory, and nothing at all when `dir` itself is a link. Failures to
/// delete one file are ignored; the error is the listing's.
std::error_code remove_regular_files(const std::filesystem::path& dir,
                                     const std::function<bool(const std::filesystem::path&)>& pick);

/// What tells one version of a file from another: identity of the file
/// (device, inode), its size and its modification time in nanoseconds.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

/// The stamp of the entry at `path` (links followed), or none.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// The size and modification time of the entry at `path` (device and inode
/// left 0), or none; read without opening the file, where the system needs
/// an open for the whole stamp (Windows).
std::optional<FileStamp> file_size_and_time(const std::filesystem::path& path);

/// Whether other programs can delete or replace a file while this one holds
/// it open (POSIX). Where they cannot (Windows), a file held open keeps
/// everyone else from removing it.
bool open_files_can_be_removed();

/// An exclusive advisory lock on a lock file, held until destruction. It
/// excludes other processes and other threads of this one alike (each holder
/// opens the file itself).
class FileLock {
 public:
  /// Opens (creating owner-only, never through a link) `lock_path` and
  /// waits for the lock.
  static Result<FileLock, std::error_code> acquire(const std::filesystem::path& lock_path);

  /// acquire that waits at most `limit` (zero: one try without waiting);
  /// std::errc::timed_out when another holder kept the lock that long.
  static Result<FileLock, std::error_code> acquire_within(const std::filesystem::path& lock_path,
                                                          std::chrono::milliseconds limit);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = -1;  // a descriptor, or a handle on Windows
};

}  // namespace kiv::platform
