#include "platform/owner_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::platform {
namespace {

constexpr mode_t kPrivateFileMode = 0600;

std::error_code last_error() { return {errno, std::generic_category()}; }

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    // Non-blocking, so that a FIFO put in the lock file's place never holds
    // the caller up; never through a link in its place; the descriptor is
    // never inherited by a child.
    fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// flock() locks belong to the open file description: two descriptors that
// two threads opened exclude each other, and the lock ends with the last
// descriptor, at the latest when the process dies.
enum class LockOutcome { taken, held, failed };

LockOutcome try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::taken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockOutcome::held : LockOutcome::failed;
  }
}

}  // namespace

Result<std::optional<OwnerLock>, std::error_code> OwnerLock::try_acquire(
    const std::filesystem::path& path) {
  const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT, kPrivateFileMode);
  if (fd < 0) return Err(last_error());
  const LockOutcome outcome = try_lock(fd);
  if (outcome == LockOutcome::taken) return std::optional<OwnerLock>(OwnerLock(fd));
  const std::error_code ec = last_error();
  ::close(fd);
  if (outcome == LockOutcome::held) return std::optional<OwnerLock>();
  return Err(ec);
}

void OwnerLock::close() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::error_code OwnerLock::write_content(std::string_view text) {
  const int fd = static_cast<int>(handle_);
  if (fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (::ftruncate(fd, 0) != 0) return last_error();
  off_t offset = 0;
  while (!text.empty()) {
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

Result<bool, std::error_code> owner_lock_held(const std::filesystem::path& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return Err(last_error());
  }
  const LockOutcome outcome = try_lock(fd);
  const std::error_code ec = last_error();
  ::close(fd);  // releases the lock if it was taken
  if (outcome == LockOutcome::failed) return Err(ec);
  return outcome == LockOutcome::held;
}

}  // namespace kiv::platform
