#include "platform/file_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "platform/posix/inotify_news.h"

namespace kiv::platform {

namespace {

// The events that mean the file may hold other data now. A close of a
// handle opened for writing comes after its writer's last change of the
// file's shared state, so a look that saw the writes before that change
// was visible is followed by one that sees the close.
constexpr std::uint32_t kWriteEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// After these the watch may no longer follow the file at its path: an
// attribute event is also what a removal of the file's last link sends.
constexpr std::uint32_t kLostEvents =
    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED | IN_Q_OVERFLOW;

}  // namespace

FileWriteWatch FileWriteWatch::start(const std::filesystem::path& path) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return {};
  if (::inotify_add_watch(fd, path.c_str(), kWriteEvents) < 0) {
    ::close(fd);
    return {};
  }
  return FileWriteWatch(fd);
}

bool FileWriteWatch::written_since_last_look() {
  if (handle_ == -1 || lost_) return true;
  const int fd = static_cast<int>(handle_);
  const posix::InotifyNews news = posix::take_inotify_news(fd, kLostEvents);
  if (news.lost) lost_ = true;
  return news.any || lost_;
}

bool FileWriteWatch::wait_for_write(std::chrono::milliseconds limit) {
  if (handle_ == -1 || lost_) {
    std::this_thread::sleep_for(limit);
    return true;
  }
  struct pollfd entry {};
  entry.fd = static_cast<int>(handle_);
  entry.events = POLLIN;
  // An interrupted wait only answers early; the look that follows tells.
  (void)::poll(&entry, 1,
               static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                   limit.count(), std::numeric_limits<int>::max())));
  return written_since_last_look();
}

void FileWriteWatch::close() noexcept {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace kiv::platform
