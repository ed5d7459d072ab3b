#pragma once

// Taking the news that an inotify descriptor holds, for the file and the
// directory watches alike. Only the platform layer includes this.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kiv::platform::posix {

/// What one look at an inotify descriptor found.
struct InotifyNews {
  bool any = false;   // an event came since the last look
  bool lost = false;  // one of `lost_events` came, or the descriptor failed
};

/// Reads every event that waits on the non-blocking descriptor `fd`,
/// handing each to `on_event` (const struct inotify_event&, and its name:
/// empty for an event of the watched file or folder itself).
template <class OnEvent>
InotifyNews take_inotify_news(int fd, std::uint32_t lost_events, OnEvent&& on_event) {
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
      const char* name = buffer + at + sizeof event;
      on_event(event, event.len == 0 ? std::string_view()
                                     : std::string_view(name, ::strnlen(name, event.len)));
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
    // A read that left room for one more event of the longest name took
    // all there was: what comes later makes the descriptor ready again.
    if (static_cast<std::size_t>(got) + sizeof(struct inotify_event) + NAME_MAX + 1 <=
        sizeof buffer) {
      break;
    }
  }
  return news;
}

/// take_inotify_news for a caller that needs no event's detail.
inline InotifyNews take_inotify_news(int fd, std::uint32_t lost_events) {
  return take_inotify_news(fd, lost_events, [](const struct inotify_event&, std::string_view) {});
}

}  // namespace kiv::platform::posix
