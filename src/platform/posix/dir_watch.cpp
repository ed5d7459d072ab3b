#include "platform/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "platform/posix/inotify_news.h"

namespace kiv::platform {

namespace {
namespace fs = std::filesystem;

// Everything that changes what the directory holds or what a file in it
// holds. Opening, reading and closing a file read-only are left out: the
// watcher's own looks must not wake it.
constexpr std::uint32_t kNameEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kContentEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

// After these the watch no longer follows the directory at its path, or
// news of it was dropped.
constexpr std::uint32_t kLostEvents =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED | IN_Q_OVERFLOW;

}  // namespace

DirectoryWatch DirectoryWatch::start(const std::vector<Folder>& folders) {
  DirectoryWatch watch;
  if (folders.empty()) return watch;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return watch;
  watch.handles_.push_back(fd);
  for (const Folder& folder : folders) {
    const std::uint32_t events = kNameEvents | (folder.contents ? kContentEvents : 0);
    // A folder given twice keeps the events of both (the system's watch of
    // one folder is one, its mask the last one asked for without this).
    const int wd = ::inotify_add_watch(fd, folder.path.c_str(), events | IN_ONLYDIR | IN_MASK_ADD);
    if (wd < 0) watch.lost_ = true;
    watch.followed_.push_back({wd, folder.contents});
  }
  return watch;
}

DirectoryWatch::News DirectoryWatch::take_news() {
  News news;
  if (handles_.empty()) {
    news.lost = true;
    return news;
  }
  const int fd = static_cast<int>(handles_.front());
  const posix::InotifyNews taken = posix::take_inotify_news(
      fd, kLostEvents, [&](const struct inotify_event& event, std::string_view name) {
        if (name.empty()) return;  // the folder's own, counted as lost or none
        EntryChange change = EntryChange::written;
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) change = EntryChange::came;
        if (event.mask & (IN_DELETE | IN_MOVED_FROM)) change = EntryChange::went;
        for (std::size_t k = 0; k < followed_.size(); ++k) {
          if (followed_[k].key != event.wd) continue;
          if (change == EntryChange::written && !followed_[k].contents) continue;
          news.entries.push_back({k, fs::path(name), change});
        }
      });
  if (taken.lost) lost_ = true;
  news.lost = lost_;
  return news;
}

void DirectoryWatch::close() noexcept {
  for (const WaitHandle handle : handles_) ::close(static_cast<int>(handle));
  handles_.clear();
}

}  // namespace kiv::platform
