#include "platform/wall_timer.h"

#include <utility>

// What a wall timer does the same way on every system; making, setting,
// taking its ring and closing are each implementation's own.

namespace kiv::platform {

WallTimer::WallTimer(WallTimer&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), set_to_(std::exchange(other.set_to_, {})) {}

WallTimer& WallTimer::operator=(WallTimer&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    set_to_ = std::exchange(other.set_to_, {});
  }
  return *this;
}

WallTimer::~WallTimer() { close(); }

}  // namespace kiv::platform
