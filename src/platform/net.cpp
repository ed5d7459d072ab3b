// The sockets of net.h on the BSD socket calls that POSIX and Winsock share;
// where the two part ways, bsd_socket.h's functions take over.

#include "platform/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/bsd_socket.h"
#include "platform/socket_address.h"
#include "platform/socket_wait.h"

namespace kiv::platform {

// Reaches the handles that the public types keep private.
class SocketAccess {
 public:
  static Socket socket(bsd::Handle handle) { return Socket(handle); }
  static TcpListener listener(bsd::Handle handle) { return TcpListener(handle); }
  static bsd::Handle handle(const Socket& s) { return s.fd_; }
  static bsd::Handle handle(const TcpListener& l) { return l.fd_; }
};

namespace {
using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

NativeSocket native(bsd::Handle handle) { return static_cast<NativeSocket>(handle); }

bool interrupted() { return bsd::interrupted(bsd::last_code()); }

// Waits until `handle` is ready to read (or to write) or `deadline` passes
// (none: no limit). An error or hang-up counts as ready: the next call
// reports it.
Result<void, IoError> wait_for(bsd::Handle handle, bool for_write, Deadline deadline,
                               std::string_view what) {
  return poll_until_ready(
      deadline, what,
      [&](int timeout) {
        bsd::PollItem item{handle, for_write};
        return bsd::poll_items(&item, 1, timeout);
      },
      interrupted, bsd::last_error);
}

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

// Moves the handle out of `from`, leaving it with none.
bsd::Handle take_handle(bsd::Handle& from) { return std::exchange(from, bsd::kNoHandle); }

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(take_handle(other.fd_)), deadline_(other.deadline_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    bsd::close_handle(fd_);
    fd_ = take_handle(other.fd_);
    deadline_ = other.deadline_;
  }
  return *this;
}

Socket::~Socket() { bsd::close_handle(fd_); }

// Each call first tries without waiting and only then waits, so that a past
// deadline still takes what is already there. No call blocks whatever the
// socket's mode: a blocking send of a large buffer would otherwise outlive
// the deadline.
Result<std::size_t, IoError> Socket::read(char* data, std::size_t size) {
  for (;;) {
    const std::int64_t n = bsd::receive_now(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int code = bsd::last_code();
    if (bsd::interrupted(code)) continue;
    if (!bsd::would_block(code)) return Err(bsd::error_of(code));
    if (auto ready = wait_for(fd_, false, deadline_, "read"); !ready) return Err(ready.error());
  }
}

// A peer that has gone away is an error here, never a signal that would end
// the process.
Result<std::size_t, IoError> Socket::write(const char* data, std::size_t size) {
  for (;;) {
    const std::int64_t n = bsd::send_now(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int code = bsd::last_code();
    if (bsd::interrupted(code)) continue;
    if (!bsd::would_block(code)) return Err(bsd::error_of(code));
    if (auto ready = wait_for(fd_, true, deadline_, "write"); !ready) return Err(ready.error());
  }
}

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(take_handle(other.fd_)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    bsd::close_handle(fd_);
    fd_ = take_handle(other.fd_);
  }
  return *this;
}

TcpListener::~TcpListener() { bsd::close_handle(fd_); }

// The listening socket stays non-blocking: a connection that the poll
// announced can be gone (reset by its peer) before accept runs, and a
// blocking accept would then hold the listener's cycle until some other
// client connects.
Result<TcpListener, IoError> listen_loopback(int backlog) {
  auto handle = bsd::open_stream(AF_INET);
  if (!handle) return Err(handle.error());
  TcpListener listener = SocketAccess::listener(*handle);
  bsd::claim_port(*handle);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(native(*handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(native(*handle), backlog) != 0) {
    return Err(bsd::last_error());
  }
  return listener;
}

Result<std::string, IoError> local_address(const TcpListener& listener) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(native(SocketAccess::handle(listener)), reinterpret_cast<sockaddr*>(&storage),
                    &length) != 0) {
    return Err(bsd::last_error());
  }
  return format_address(storage);
}

InputReady wait_for_input(const TcpListener* listener,
                          const std::vector<const Socket*>& connections, int timeout_ms,
                          const std::vector<WaitHandle>& wake) {
  const auto deadline = deadline_after_ms(timeout_ms);
  std::vector<bsd::PollItem> items;
  items.reserve(connections.size() + 1);
  const std::size_t first = listener ? 1 : 0;
  if (listener) items.push_back({SocketAccess::handle(*listener), false, true});
  for (const Socket* connection : connections) {
    items.push_back({SocketAccess::handle(*connection)});
  }
  InputReady ready;
  const int rc = poll_until(
      deadline,
      [&](int timeout) {
        return wake.empty() ? bsd::poll_items(items.data(), items.size(), timeout)
                            : bsd::poll_items_or_wake(items.data(), items.size(), wake.data(),
                                                      wake.size(), timeout, ready.woken);
      },
      interrupted);
  if (rc <= 0) return ready;
  ready.listener = listener && items[0].readable;
  for (std::size_t i = first; i < items.size(); ++i) {
    if (items[i].readable || items[i].broken) ready.connections.push_back(i - first);
  }
  return ready;
}

Result<Socket, IoError> accept_connection(const TcpListener& listener) {
  auto handle = bsd::accept_pending(SocketAccess::handle(listener));
  if (!handle) return Err(handle.error());
  return SocketAccess::socket(*handle);
}

Result<Socket, IoError> connect_with_timeout(std::string_view address_text,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  const auto address = parse_socket_address(address_text);
  if (!address) {
    return Err(IoError{IoErrorKind::invalid_data,
                       fmt::format("invalid socket address: {}", address_text)});
  }
  auto handle = bsd::open_stream(address->storage.ss_family);
  if (!handle) return Err(handle.error());
  Socket socket = SocketAccess::socket(*handle);
  if (auto connected = bsd::connect_until(*handle, &address->storage,
                                          static_cast<int>(address->length), deadline);
      !connected) {
    return Err(connected.error());
  }
  return socket;
}

Result<void, IoError> shutdown_write(Socket& socket) {
  return bsd::shut_sending(SocketAccess::handle(socket));
}

}  // namespace kiv::platform
