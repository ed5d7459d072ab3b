#pragma once

#include <cstdint>
#include <optional>

#include "platform/wait_handle.h"

namespace kiv::platform {

/// A timer on the system's clock of dates and times, which a wait can end
/// on: set to a second, its wait handle gets ready once the clock reaches
/// that second, without the slack that the system adds to the time-out of
/// a wait (on Linux up to a thousandth of the wait: a millisecond late
/// after a wait of a second, a minute's wait up to 60 ms). It follows the
/// clock when the clock is set: a second the clock jumps over is reached at
/// once. On Linux it also gets ready when the clock is set, so that the
/// waiter can work out its waits again.
///
/// Ready until it is set again or stopped (`ring_at`), or until `rang`
/// took the ring. Where the system gives no such timer the handle is -1 and
/// the waiter has only its time-out.
class WallTimer {
 public:
  /// Makes the timer, stopped.
  WallTimer();
  WallTimer(WallTimer&& other) noexcept;
  WallTimer& operator=(WallTimer&& other) noexcept;
  WallTimer(const WallTimer&) = delete;
  WallTimer& operator=(const WallTimer&) = delete;
  ~WallTimer();

  /// Sets the timer to ring at the start of `epoch_second` (seconds since
  /// 1970 in UTC), or stops it (none); the handle is quiet until then. A
  /// second that is set already and has not rung is left as it is. False
  /// when the system refused: the timer is stopped then.
  bool ring_at(std::optional<std::int64_t> epoch_second);

  /// Whether the timer rang (or the clock was set) since it was set; takes
  /// the ring, so that its handle is quiet again. A timer that rang counts
  /// as stopped: the next ring_at sets it even to the same second.
  bool rang();

  /// The second the timer is set to, if it is.
  std::optional<std::int64_t> set_to() const { return set_to_; }

  /// What a wait waits on; -1 when the system gave no timer.
  WaitHandle wait_handle() const { return handle_; }

 private:
  void close() noexcept;

  WaitHandle handle_ = -1;
  std::optional<std::int64_t> set_to_;
};

}  // namespace kiv::platform
