#include "platform/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "platform/posix/inotify_news.h"

namespace kiv::platform {

namespace {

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
    if (::inotify_add_watch(fd, folder.path.c_str(), events | IN_ONLYDIR) < 0) watch.lost_ = true;
  }
  return watch;
}

bool DirectoryWatch::changed_since_last_look() {
  if (handles_.empty()) return true;
  const int fd = static_cast<int>(handles_.front());
  const posix::InotifyNews news = posix::take_inotify_news(fd, kLostEvents);
  if (news.lost) lost_ = true;
  return news.any || lost_;
}

void DirectoryWatch::close() noexcept {
  for (const WaitHandle handle : handles_) ::close(static_cast<int>(handle));
  handles_.clear();
}

}  // namespace kiv::platform
