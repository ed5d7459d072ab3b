#include "platform/file_watch.h"

// What a file watch does the same way on every system; starting, looking
// and closing are each implementation's own.

namespace kiv::platform {

FileWriteWatch::FileWriteWatch(FileWriteWatch&& other) noexcept
    : handle_(other.handle_), lost_(other.lost_) {
  other.handle_ = -1;
}

FileWriteWatch& FileWriteWatch::operator=(FileWriteWatch&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    lost_ = other.lost_;
    other.handle_ = -1;
  }
  return *this;
}

FileWriteWatch::~FileWriteWatch() { close(); }

}  // namespace kiv::platform
