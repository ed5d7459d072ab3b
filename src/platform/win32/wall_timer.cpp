#include "platform/wall_timer.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <limits>

// A waitable timer reset by hand, set to an absolute time of the system's
// clock (which a clock that is set moves along). A high resolution one
// where the system has it: the others ring only at the system's tick,
// up to 15.6 ms late.

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace kiv::platform {
namespace {

// FILETIME counts 100 ns intervals since 1601-01-01.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

HANDLE timer_of(WaitHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// Sets the timer to `due` (absolute: FILETIME ticks; relative: negative
// ticks). Setting a timer also makes it quiet.
bool set_timer(HANDLE timer, std::int64_t due) {
  LARGE_INTEGER when;
  when.QuadPart = due;
  return ::SetWaitableTimer(timer, &when, 0, nullptr, nullptr, FALSE) != 0;
}

// Stops the timer and makes it quiet: stopping alone leaves a timer that
// rang ready.
void stop_timer(HANDLE timer) {
  (void)set_timer(timer, -kTicksPerSecond * 86400);
  (void)::CancelWaitableTimer(timer);
}

}  // namespace

WallTimer::WallTimer() {
  HANDLE timer = ::CreateWaitableTimerExW(
      nullptr, nullptr, CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
      TIMER_ALL_ACCESS);
  if (timer == nullptr) {
    timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_MANUAL_RESET,
                                     TIMER_ALL_ACCESS);
  }
  if (timer != nullptr) handle_ = reinterpret_cast<WaitHandle>(timer);
}

bool WallTimer::ring_at(std::optional<std::int64_t> epoch_second) {
  if (handle_ == -1) return false;
  if (epoch_second == set_to_) return true;
  HANDLE timer = timer_of(handle_);
  set_to_.reset();
  if (!epoch_second) {
    stop_timer(timer);
    return true;
  }
  constexpr std::int64_t kLatest =
      std::numeric_limits<std::int64_t>::max() / kTicksPerSecond - kSecondsFrom1601To1970;
  if (*epoch_second <= 0 || *epoch_second > kLatest) {
    stop_timer(timer);
    return false;
  }
  const std::int64_t due = (*epoch_second + kSecondsFrom1601To1970) * kTicksPerSecond;
  if (!set_timer(timer, due)) {
    // A timer that takes no absolute time is set to the time left now.
    const auto left_ns = std::chrono::nanoseconds(std::chrono::seconds(*epoch_second)) -
                         std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(left_ns).count() / 100;
    if (!set_timer(timer, left > 0 ? -left : -1)) {
      stop_timer(timer);
      return false;
    }
  }
  set_to_ = epoch_second;
  return true;
}

bool WallTimer::rang() {
  if (handle_ == -1 || !set_to_) return false;
  if (::WaitForSingleObject(timer_of(handle_), 0) != WAIT_OBJECT_0) return false;
  stop_timer(timer_of(handle_));
  set_to_.reset();
  return true;
}

void WallTimer::close() noexcept {
  if (handle_ != -1) ::CloseHandle(timer_of(handle_));
  handle_ = -1;
  set_to_.reset();
}

}  // namespace kiv::platform
