#pragma once

#include <filesystem>
#include <vector>

#include "platform/wait_handle.h"

namespace kiv::platform {

/// Tells when something may have changed in a few directories, and can end
/// the listener's wait when it does (wait_handles). What counts as a change:
/// an entry created, deleted or renamed in one of the directories, a
/// directory itself removed or renamed, and, where its contents are watched,
/// a file in it written or truncated, its attributes changed, or a handle
/// open for writing closed, by any process. Reads are no change.
///
/// It errs one way: where it cannot follow a directory (one that is missing,
/// was removed or renamed, the system's queue of news overflowed, no support
/// or the system's limits reached), the watch counts as lost, and every look
/// reports a change; the caller then looks at everything itself and starts a
/// new watch. What it cannot see at all is a change above the directories
/// (a parent renamed): the caller looks for that itself now and then.
class DirectoryWatch {
 public:
  /// One folder to watch.
  struct Folder {
    std::filesystem::path path;
    /// Whether what is written to the files in it counts, or only entries
    /// that come, go or are renamed (and the folder's own removal).
    bool contents = true;
    bool operator==(const Folder&) const = default;
  };

  /// Watches nothing: lost.
  DirectoryWatch() = default;
  /// Starts watching each of `folders`; what happened before is not
  /// reported. Lost when one of them cannot be watched.
  static DirectoryWatch start(const std::vector<Folder>& folders);

  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  /// Whether anything may have changed since the last look (or the start):
  /// false only when the system has told that nothing did. Takes the news,
  /// so that the wait handles are quiet again until the next change.
  bool changed_since_last_look();

  /// Whether looks can answer false: every directory is watched and none
  /// was lost track of so far (as far as the last look found).
  bool watching() const { return !handles_.empty() && !lost_; }

  /// What a wait for the next change waits on: ready while news waits to be
  /// taken. Empty when the watch watches nothing.
  const std::vector<WaitHandle>& wait_handles() const { return handles_; }

 private:
  void close() noexcept;

  std::vector<WaitHandle> handles_;  // one for all (Linux), or one per directory
  bool lost_ = false;
};

}  // namespace kiv::platform
