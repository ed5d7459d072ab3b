#pragma once

// Taking the news that an inotify descriptor holds, for the file and the
// directory watches alike. Only the platform layer includes this.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kiv::platform::posix {

/// What one look at an inotify descriptor found.
struct InotifyNews {
  bool any = false;   // an event came since the last look
  bool lost = false;  // one of `lost_events` came, or the descriptor failed
};

/// Reads every event that waits on the non-blocking descriptor `fd`.
inline InotifyNews take_inotify_news(int fd, std::uint32_t lost_events) {
  alignas(struct inotify_event) char buffer[4096];
  InotifyNews news;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      news.lost = true;
      break;
    }
    news.any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      if (event.mask & lost_events) news.lost = true;
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  return news;
}

}  // namespace kiv::platform::posix
