#include "platform/owner_lock.h"

// What an owner lock does the same way on every system; taking, writing and
// closing its file are each implementation's own.

namespace kiv::platform {

OwnerLock::OwnerLock(OwnerLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

OwnerLock& OwnerLock::operator=(OwnerLock&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

OwnerLock::~OwnerLock() { close(); }

void OwnerLock::keep_until_exit() noexcept { handle_ = -1; }

}  // namespace kiv::platform
