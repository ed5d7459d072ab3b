#include "platform/dir_watch.h"

#include <utility>

// What a directory watch does the same way on every system; starting,
// looking and closing are each implementation's own.

namespace kiv::platform {

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : handles_(std::exchange(other.handles_, {})),
      followed_(std::exchange(other.followed_, {})),
      native_(std::exchange(other.native_, {})),
      lost_(other.lost_) {}

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    close();
    handles_ = std::exchange(other.handles_, {});
    followed_ = std::exchange(other.followed_, {});
    native_ = std::exchange(other.native_, {});
    lost_ = other.lost_;
  }
  return *this;
}

DirectoryWatch::~DirectoryWatch() { close(); }

}  // namespace kiv::platform
