#include "platform/bsd_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/socket_wait.h"

namespace kiv::platform::bsd {
namespace {

int fd_of(Handle handle) { return static_cast<int>(handle); }

// Two descriptors that accepted connections may never take, so that when
// peers have taken all the others the process itself is never left with
// none: what it does meanwhile (write a marker or its status, format a line,
// the checks of a runtime that probes memory through a pipe) still finds
// descriptors. Held from the first accept on; given back the moment the
// process runs out, and taken again before the next accept.
class DescriptorReserve {
 public:
  /// 0 once held, else the error that stopped it.
  int take() {
    std::lock_guard lock(mutex_);
    if (held_) return 0;
    held_ = ::pipe2(fds_, O_CLOEXEC) == 0;
    return held_ ? 0 : errno;
  }
  void give_back() {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    ::close(fds_[0]);
    ::close(fds_[1]);
    held_ = false;
  }

 private:
  std::mutex mutex_;
  int fds_[2] = {-1, -1};
  bool held_ = false;
};

DescriptorReserve& descriptor_reserve() {
  static DescriptorReserve reserve;
  return reserve;
}

// The error of a shortage, made once while descriptors are free: making it
// during one would run the error category's code with none left.
IoError shortage_error(int err) {
  static const IoError kProcessShort = IoError::from_errno(EMFILE);
  static const IoError kSystemShort = IoError::from_errno(ENFILE);
  return err == ENFILE ? kSystemShort : kProcessShort;
}

bool is_shortage(int err) { return err == EMFILE || err == ENFILE; }

Result<void, IoError> set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return Err(last_error());
  return {};
}

}  // namespace

int last_code() { return errno; }

IoError error_of(int code) { return IoError::from_errno(code); }

bool interrupted(int code) { return code == EINTR; }

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

void close_handle(Handle handle) {
  // Linux releases the descriptor even when close is interrupted, so a retry
  // could close a descriptor that another thread has just opened.
  if (handle >= 0) ::close(fd_of(handle));
}

Result<Handle, IoError> open_stream(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(last_error());
  return Handle{fd};
}

// A port bound on POSIX is the binder's alone unless both ask for
// SO_REUSEPORT.
void claim_port(Handle) {}

// Without SOCK_NONBLOCK the new socket is in blocking mode; its reads and
// writes never block all the same (MSG_DONTWAIT) and wait through poll
// against its deadline.
Result<Handle, IoError> accept_pending(Handle listener) {
  (void)shortage_error(EMFILE);  // made now, while descriptors are free
  DescriptorReserve& reserve = descriptor_reserve();
  if (const int err = reserve.take()) {
    if (is_shortage(err)) return Err(shortage_error(err));
    return Err(IoError::from_errno(err));
  }
  for (;;) {
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // When this connection left fewer than two descriptors free, the
      // reserve is given back now rather than at the next accept, which
      // would fail: the process goes on with two at least. Two copies of
      // the new descriptor tell, at a fraction of a pipe's cost.
      const int first = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      const int second = first < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (second < 0) reserve.give_back();
      if (first >= 0) ::close(first);
      if (second >= 0) ::close(second);
      return Handle{fd};
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (is_shortage(err)) {
      reserve.give_back();
      return Err(shortage_error(err));
    }
    return Err(IoError::from_errno(err));
  }
}

// An interrupted non-blocking connect goes on in the background, just as one
// in progress does; both end in writability. The connected socket is put in
// blocking mode, as an accepted one is.
Result<void, IoError> connect_until(Handle handle, const void* address, int length,
                                    std::chrono::steady_clock::time_point deadline) {
  const int fd = fd_of(handle);
  if (::connect(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Err(last_error());
    auto ready = poll_until_ready(
        deadline, "connect",
        [&](int timeout) {
          pollfd entry{fd, POLLOUT, 0};
          return ::poll(&entry, 1, timeout);
        },
        [] { return errno == EINTR; }, last_error);
    if (!ready) return Err(ready.error());
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return Err(last_error());
    if (error != 0) return Err(error_of(error));
  }
  return set_blocking(fd);
}

std::int64_t receive_now(Handle handle, char* data, std::size_t size) {
  return ::recv(fd_of(handle), data, size, MSG_DONTWAIT);
}

// MSG_NOSIGNAL: a peer that has gone away is an EPIPE error, never a SIGPIPE
// that would end the process.
std::int64_t send_now(Handle handle, const char* data, std::size_t size) {
  return ::send(fd_of(handle), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

Result<void, IoError> shut_sending(Handle handle) {
  if (::shutdown(fd_of(handle), SHUT_WR) != 0) return Err(last_error());
  return {};
}

int poll_items(PollItem* items, std::size_t count, int timeout_ms) {
  bool woken = false;
  return poll_items_or_wake(items, count, nullptr, 0, timeout_ms, woken);
}

// The wake handles are descriptors: they join the poll after the items.
int poll_items_or_wake(PollItem* items, std::size_t count, const WaitHandle* wake,
                       std::size_t wake_count, int timeout_ms, bool& woken) {
  std::vector<pollfd> entries(count + wake_count);
  for (std::size_t i = 0; i < count; ++i) {
    entries[i] = {fd_of(items[i].handle), static_cast<short>(items[i].for_write ? POLLOUT : POLLIN),
                  0};
  }
  for (std::size_t i = 0; i < wake_count; ++i) {
    entries[count + i] = {static_cast<int>(wake[i]), POLLIN, 0};
  }
  const int rc = ::poll(entries.data(), entries.size(), timeout_ms);
  if (rc <= 0) return rc;
  for (std::size_t i = 0; i < count; ++i) {
    items[i].readable = (entries[i].revents & POLLIN) != 0;
    items[i].writable = (entries[i].revents & POLLOUT) != 0;
    items[i].broken = (entries[i].revents & (POLLHUP | POLLERR)) != 0;
  }
  for (std::size_t i = count; i < entries.size(); ++i) {
    if (entries[i].revents != 0) woken = true;
  }
  return rc;
}

}  // namespace kiv::platform::bsd
