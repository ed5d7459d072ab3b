#include "platform/wall_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>

// A timerfd on CLOCK_REALTIME, set to an absolute time: the kernel's high
// resolution timers take no slack for it, and a clock that is set moves it
// along. With TFD_TIMER_CANCEL_ON_SET a clock that is set also makes it
// ready (a read then fails with ECANCELED).

namespace kiv::platform {

WallTimer::WallTimer() {
  const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd >= 0) handle_ = fd;
}

bool WallTimer::ring_at(std::optional<std::int64_t> epoch_second) {
  if (handle_ == -1) return false;
  if (epoch_second == set_to_) return true;
  const bool representable =
      !epoch_second || (*epoch_second > 0 && *epoch_second <= std::numeric_limits<time_t>::max());
  itimerspec when{};
  int flags = 0;
  if (epoch_second && representable) {
    when.it_value.tv_sec = static_cast<time_t>(*epoch_second);
    flags = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
  }
  // Setting it (or stopping it: a zero time) also takes a ring not yet
  // taken.
  set_to_.reset();
  if (::timerfd_settime(static_cast<int>(handle_), flags, &when, nullptr) != 0) {
    const itimerspec stop{};
    (void)::timerfd_settime(static_cast<int>(handle_), 0, &stop, nullptr);
    return false;
  }
  if (!representable) return false;
  set_to_ = epoch_second;
  return true;
}

bool WallTimer::rang() {
  if (handle_ == -1 || !set_to_) return false;
  std::uint64_t rings = 0;
  const ssize_t n = ::read(static_cast<int>(handle_), &rings, sizeof rings);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  // A ring, a clock that was set (ECANCELED), or a timer that no longer
  // reads: whoever waits works out its wait again.
  set_to_.reset();
  return true;
}

void WallTimer::close() noexcept {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
  set_to_.reset();
}

}  // namespace kiv::platform
