#include "platform/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/socket_address.h"
#include "platform/socket_wait.h"

namespace kiv::platform {

// Reaches the descriptors that the public types keep private.
class SocketAccess {
 public:
  static Socket socket(int fd) { return Socket(fd); }
  static TcpListener listener(int fd) { return TcpListener(fd); }
  static int fd(const Socket& s) { return static_cast<int>(s.fd_); }
  static int fd(const TcpListener& l) { return static_cast<int>(l.fd_); }
};

namespace {
using Clock = std::chrono::steady_clock;

IoError last_error() { return IoError::from_errno(errno); }

void close_fd(std::intptr_t fd) {
  // Linux releases the descriptor even when close is interrupted, so a retry
  // could close a descriptor that another thread has just opened.
  if (fd >= 0) ::close(static_cast<int>(fd));
}

bool interrupted() { return errno == EINTR; }

// Waits until `fd` is ready for `events` or `deadline` passes (none: no
// limit).
Result<void, IoError> wait_for(int fd, short events, Deadline deadline, std::string_view what) {
  return poll_until_ready(
      deadline, what,
      [&](int timeout) {
        pollfd entry{fd, events, 0};
        return ::poll(&entry, 1, timeout);
      },
      interrupted, last_error);
}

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

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "a.b.c.d:port" or "[ipv6]:port", nothing else.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const auto parts = split_socket_address(text);
  if (!parts) return std::nullopt;
  const std::string& host = parts->host;
  const std::uint16_t port = parts->port;
  SocketAddress address;
  if (parts->v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) return std::nullopt;
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

std::string format_address(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  AddressText parts;
  parts.v6 = storage.ss_family == AF_INET6;
  if (parts.v6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    parts.port = ntohs(in6.sin6_port);
  } else {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
    ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    parts.port = ntohs(in4.sin_port);
  }
  parts.host = text;
  return join_socket_address(parts);
}

Result<void, IoError> set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return Err(last_error());
  return {};
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), deadline_(other.deadline_) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.fd_;
    deadline_ = other.deadline_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { close_fd(fd_); }

// Each call first tries without waiting and only then waits, so that a past
// deadline still takes what is already there. MSG_DONTWAIT keeps every call
// from blocking whatever the socket's mode: a blocking send of a large buffer
// would otherwise outlive the deadline.
Result<std::size_t, IoError> Socket::read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(fd_), data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(last_error());
    if (auto ready = wait_for(static_cast<int>(fd_), POLLIN, deadline_, "read"); !ready)
      return Err(ready.error());
  }
}

// MSG_NOSIGNAL: a peer that has gone away is an EPIPE error here, never a
// SIGPIPE that would end the process.
Result<std::size_t, IoError> Socket::write(const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(fd_), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err(last_error());
    if (auto ready = wait_for(static_cast<int>(fd_), POLLOUT, deadline_, "write"); !ready)
      return Err(ready.error());
  }
}

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpListener::~TcpListener() { close_fd(fd_); }

// The listening socket stays non-blocking: a connection that poll announced
// can be gone (reset by its peer) before accept runs, and a blocking accept
// would then hold the listener's cycle until some other client connects.
Result<TcpListener, IoError> listen_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(last_error());
  TcpListener listener = SocketAccess::listener(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    return Err(last_error());
  }
  return listener;
}

Result<std::string, IoError> local_address(const TcpListener& listener) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(SocketAccess::fd(listener), reinterpret_cast<sockaddr*>(&storage), &length) !=
      0) {
    return Err(last_error());
  }
  return format_address(storage);
}

InputReady wait_for_input(const TcpListener* listener,
                          const std::vector<const Socket*>& connections, int timeout_ms,
                          const std::vector<WaitHandle>& wake) {
  const auto deadline = deadline_after_ms(timeout_ms);
  std::vector<pollfd> entries;
  entries.reserve(connections.size() + wake.size() + 1);
  const std::size_t first = listener ? 1 : 0;
  if (listener) entries.push_back({SocketAccess::fd(*listener), POLLIN, 0});
  for (const Socket* connection : connections) {
    entries.push_back({SocketAccess::fd(*connection), POLLIN, 0});
  }
  const std::size_t others = entries.size();
  for (const WaitHandle handle : wake) entries.push_back({static_cast<int>(handle), POLLIN, 0});
  InputReady ready;
  const int rc = poll_until(
      deadline, [&](int timeout) { return ::poll(entries.data(), entries.size(), timeout); },
      interrupted);
  if (rc <= 0) return ready;
  ready.listener = listener && (entries[0].revents & POLLIN) != 0;
  for (std::size_t i = first; i < others; ++i) {
    if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      ready.connections.push_back(i - first);
  }
  for (std::size_t i = others; i < entries.size(); ++i) {
    if (entries[i].revents != 0) ready.woken = true;
  }
  return ready;
}

Result<Socket, IoError> accept_connection(const TcpListener& listener) {
  (void)shortage_error(EMFILE);  // made now, while descriptors are free
  DescriptorReserve& reserve = descriptor_reserve();
  if (const int err = reserve.take()) {
    if (is_shortage(err)) return Err(shortage_error(err));
    return Err(IoError::from_errno(err));
  }
  for (;;) {
    // Without SOCK_NONBLOCK the new socket is in blocking mode; its reads and
    // writes wait through poll against its deadline all the same.
    const int fd = ::accept4(SocketAccess::fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // When this connection left fewer than two descriptors free, the
      // reserve is given back now rather than at the next accept, which
      // would fail: the process goes on with two at least.
      int probe[2];
      if (::pipe2(probe, O_CLOEXEC) == 0) {
        ::close(probe[0]);
        ::close(probe[1]);
      } else {
        reserve.give_back();
      }
      return SocketAccess::socket(fd);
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

Result<Socket, IoError> connect_with_timeout(std::string_view address_text,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  const auto address = parse_socket_address(address_text);
  if (!address) {
    return Err(IoError{IoErrorKind::invalid_data,
                       fmt::format("invalid socket address: {}", address_text)});
  }
  const int fd =
      ::socket(address->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(last_error());
  Socket socket = SocketAccess::socket(fd);
  const auto* target = reinterpret_cast<const sockaddr*>(&address->storage);
  // An interrupted non-blocking connect goes on in the background, just as
  // one in progress does; both end in writability.
  if (::connect(fd, target, address->length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Err(last_error());
    if (auto ready = wait_for(fd, POLLOUT, deadline, "connect"); !ready) {
      return Err(ready.error());
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Err(last_error());
    if (error != 0) return Err(IoError::from_errno(error));
  }
  if (auto blocking = set_blocking(fd); !blocking) return Err(blocking.error());
  return socket;
}

Result<void, IoError> shutdown_write(Socket& socket) {
  if (::shutdown(SocketAccess::fd(socket), SHUT_WR) != 0) return Err(last_error());
  return {};
}

}  // namespace kiv::platform
