#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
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

  /// What became of one entry of a watched folder.
  enum class EntryChange {
    came,     // created, or renamed to this name
    went,     // deleted, or renamed away from this name
    written,  // (where contents are watched) written, truncated, attributes changed
  };
  struct EntryNews {
    std::size_t folder = 0;  // the folder's place in the list given to start
    std::filesystem::path name;
    EntryChange change = EntryChange::written;
    bool operator==(const EntryNews&) const = default;
  };

  /// What the system told since the last look.
  struct News {
    /// Anything may have changed anywhere: the watch lost track, or watches
    /// nothing.
    bool lost = false;
    /// Folders (by their place in the list) where something changed that
    /// the system does not name (Windows, where more changed than one read
    /// of its news holds).
    std::vector<std::size_t> unnamed;
    /// The changes the system named, in the order they happened.
    std::vector<EntryNews> entries;
    bool any() const { return lost || !unnamed.empty() || !entries.empty(); }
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
  bool changed_since_last_look() { return take_news().any(); }

  /// What changed since the last look (or the start), as far as the system
  /// tells; takes it, as changed_since_last_look does. Each change of an
  /// entry that the system names is one EntryNews; a folder where it does
  /// not is `unnamed`. Under Wine the news of a change may come a little
  /// after it (its server reads the system's news first); it then ends the
  /// next wait.
  News take_news();

  /// Whether looks can answer false: every directory is watched and none
  /// was lost track of so far (as far as the last look found).
  bool watching() const { return !handles_.empty() && !lost_; }

  /// What a wait for the next change waits on: ready while news waits to be
  /// taken. Empty when the watch watches nothing.
  const std::vector<WaitHandle>& wait_handles() const { return handles_; }

 private:
  void close() noexcept;

  std::vector<WaitHandle> handles_;  // one for all (Linux), or one per directory
  // Each folder of the start: the system's key of its watch (Linux: the
  // watch descriptor; Windows: the place of its handle), -1 when it has
  // none, and whether its contents count.
  struct Followed {
    std::int64_t key = -1;
    bool contents = true;
  };
  std::vector<Followed> followed_;
  // What the system's watch keeps besides the handles (Windows: each
  // folder's read of its changes under way); empty where it keeps nothing.
  std::shared_ptr<void> native_;
  bool lost_ = false;
};

}  // namespace kiv::platform
