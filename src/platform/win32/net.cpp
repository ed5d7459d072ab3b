#include "platform/net.h"

#include <fmt/format.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/socket_address.h"
#include "platform/socket_wait.h"
#include "platform/win32/errors.h"

namespace kiv::platform {

// Reaches the sockets that the public types keep private.
class SocketAccess {
 public:
  static Socket socket(SOCKET s) { return Socket(static_cast<std::intptr_t>(s)); }
  static TcpListener listener(SOCKET s) { return TcpListener(static_cast<std::intptr_t>(s)); }
  static SOCKET fd(const Socket& s) { return static_cast<SOCKET>(s.fd_); }
  static SOCKET fd(const TcpListener& l) { return static_cast<SOCKET>(l.fd_); }
};

namespace {
using Clock = std::chrono::steady_clock;

constexpr std::intptr_t kNoSocket = -1;  // INVALID_SOCKET, all bits set

IoError last_error() { return win32::io_error_of(static_cast<unsigned long>(::WSAGetLastError())); }

// Winsock is started once, for the life of the process.
Result<void, IoError> start_winsock() {
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data{};
    started = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) return Err(win32::io_error_of(static_cast<unsigned long>(started)));
  return {};
}

void close_socket(std::intptr_t s) {
  if (s != kNoSocket) ::closesocket(static_cast<SOCKET>(s));
}

// Sockets are never inherited by child processes, and all of them are
// non-blocking: Windows has no per-call MSG_DONTWAIT, and waits go through
// WSAPoll against the deadline instead.
Result<SOCKET, IoError> new_socket(int family) {
  if (auto started = start_winsock(); !started) return Err(started.error());
  const SOCKET s =
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Err(last_error());
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    const IoError err = last_error();
    ::closesocket(s);
    return Err(err);
  }
  return s;
}

bool interrupted() { return ::WSAGetLastError() == WSAEINTR; }

// Waits until `s` is ready for `events` or `deadline` passes (none: no
// limit). An error or hang-up counts as ready: the next call reports it.
Result<void, IoError> wait_for(SOCKET s, short events, Deadline deadline, std::string_view what) {
  return poll_until_ready(
      deadline, what,
      [&](int timeout) {
        WSAPOLLFD entry{s, events, 0};
        return ::WSAPoll(&entry, 1, timeout);
      },
      interrupted, last_error);
}

struct SocketAddress {
  sockaddr_storage storage{};
  int length = 0;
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

// Waits for a connect in progress. WSAPoll cannot be trusted with it (older
// Windows never reports a refused connect; Wine reports it as POLLERR), so
// select with the exception set tells success from failure.
Result<void, IoError> wait_connected(SOCKET s, Clock::time_point deadline) {
  for (;;) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const int ms = wait_ms_until(deadline);
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    const int rc = ::select(0, nullptr, &writable, &failed, &limit);
    if (rc < 0) return Err(last_error());
    if (rc == 0) {
      if (Clock::now() < deadline) continue;
      return Err(timed_out_error("connect"));
    }
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      return Err(last_error());
    }
    if (error != 0) return Err(win32::io_error_of(static_cast<unsigned long>(error)));
    if (FD_ISSET(s, &failed)) return Err(win32::io_error_of(WSAECONNREFUSED));
    return {};
  }
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), deadline_(other.deadline_) {
  other.fd_ = kNoSocket;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close_socket(fd_);
    fd_ = other.fd_;
    deadline_ = other.deadline_;
    other.fd_ = kNoSocket;
  }
  return *this;
}

Socket::~Socket() { close_socket(fd_); }

// Whether WSAPoll reports an error on `s` now, without waiting.
bool error_pending(SOCKET s) {
  WSAPOLLFD entry{s, POLLRDNORM, 0};
  return ::WSAPoll(&entry, 1, 0) > 0 && (entry.revents & POLLERR) != 0;
}

// Each call first tries without waiting and only then waits, so that a past
// deadline still takes what is already there.
//
// Wine answers a non-blocking recv on a connection that its peer reset with
// 0, as if the peer had ended in order; only WSAPoll's POLLERR tells the
// two apart. A reset must not pass for the clean end after a whole message,
// so every 0 is checked, also one that came before any wait (the reset had
// arrived already).
Result<std::size_t, IoError> Socket::read(char* data, std::size_t size) {
  const SOCKET s = SocketAccess::fd(*this);
  const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    const int n = ::recv(s, data, chunk, 0);
    if (n == 0 && size > 0 && error_pending(s)) return Err(win32::io_error_of(WSAECONNRESET));
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) {
      return Err(win32::io_error_of(static_cast<unsigned long>(err)));
    }
    auto ready = wait_for(s, POLLRDNORM, deadline_, "read");
    if (!ready) return Err(ready.error());
  }
}

// Windows has no SIGPIPE: a peer that has gone away is an error here.
Result<std::size_t, IoError> Socket::write(const char* data, std::size_t size) {
  const SOCKET s = SocketAccess::fd(*this);
  const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    const int n = ::send(s, data, chunk, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) {
      return Err(win32::io_error_of(static_cast<unsigned long>(err)));
    }
    if (auto ready = wait_for(s, POLLWRNORM, deadline_, "write"); !ready) return Err(ready.error());
  }
}

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) { other.fd_ = kNoSocket; }

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close_socket(fd_);
    fd_ = other.fd_;
    other.fd_ = kNoSocket;
  }
  return *this;
}

TcpListener::~TcpListener() { close_socket(fd_); }

// The listening socket is non-blocking: a connection that WSAPoll announced
// can be gone before accept runs, and a blocking accept would then hold the
// listener's cycle until some other client connects. SO_EXCLUSIVEADDRUSE
// keeps any other program from binding the same port over it.
Result<TcpListener, IoError> listen_loopback(int backlog) {
  auto s = new_socket(AF_INET);
  if (!s) return Err(s.error());
  TcpListener listener = SocketAccess::listener(*s);
  BOOL exclusive = TRUE;
  (void)::setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(*s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(*s, backlog) != 0) {
    return Err(last_error());
  }
  return listener;
}

Result<std::string, IoError> local_address(const TcpListener& listener) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getsockname(SocketAccess::fd(listener), reinterpret_cast<sockaddr*>(&storage), &length) !=
      0) {
    return Err(last_error());
  }
  return format_address(storage);
}

namespace {

// The sockets' readiness as WSAPoll reports it, without waiting.
void fill_ready(std::vector<WSAPOLLFD>& entries, bool listener, InputReady& ready) {
  const std::size_t first = listener ? 1 : 0;
  ready.listener = listener && (entries[0].revents & POLLRDNORM) != 0;
  for (std::size_t i = first; i < entries.size(); ++i) {
    if ((entries[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0) {
      ready.connections.push_back(i - first);
    }
  }
}

// Whether one of `handles` is ready now.
bool any_ready(const std::vector<HANDLE>& handles) {
  return !handles.empty() &&
         ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 0) <
             WAIT_OBJECT_0 + handles.size();
}

// The event that a wait ties its sockets to, one per thread and kept.
class SocketEvent {
 public:
  SocketEvent() : event_(::WSACreateEvent()) {}
  SocketEvent(const SocketEvent&) = delete;
  SocketEvent& operator=(const SocketEvent&) = delete;
  ~SocketEvent() {
    if (event_ != WSA_INVALID_EVENT) ::WSACloseEvent(event_);
  }
  WSAEVENT get() const { return event_; }

 private:
  WSAEVENT event_;
};

// Waits on the sockets together with `handles`: the sockets are tied to one
// event for the wait (WSAPoll cannot wait on anything else), and let go
// after it. Their readiness is recorded level by level, so a connection or
// data already there when they are tied makes the event ready at once.
void wait_with_handles(std::vector<WSAPOLLFD>& entries, bool listener, int timeout_ms,
                       std::vector<HANDLE> handles) {
  thread_local SocketEvent event;
  const bool tie = !entries.empty() && event.get() != WSA_INVALID_EVENT;
  if (tie) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const long events = listener && i == 0 ? FD_ACCEPT : FD_READ | FD_CLOSE;
      (void)::WSAEventSelect(entries[i].fd, event.get(), events);
    }
    handles.insert(handles.begin(), event.get());
  }
  // What one wait can take; the few handles a listener has fit many times.
  if (handles.size() > MAXIMUM_WAIT_OBJECTS) handles.resize(MAXIMUM_WAIT_OBJECTS);
  if (!handles.empty()) {
    (void)::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                   static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
  } else {
    ::Sleep(static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
  }
  if (tie) {
    for (const WSAPOLLFD& entry : entries) (void)::WSAEventSelect(entry.fd, nullptr, 0);
    (void)::WSAResetEvent(event.get());
  }
}

}  // namespace

InputReady wait_for_input(const TcpListener* listener,
                          const std::vector<const Socket*>& connections, int timeout_ms,
                          const std::vector<WaitHandle>& wake) {
  std::vector<WSAPOLLFD> entries;
  entries.reserve(connections.size() + 1);
  if (listener) entries.push_back({SocketAccess::fd(*listener), POLLRDNORM, 0});
  for (const Socket* connection : connections) {
    entries.push_back({SocketAccess::fd(*connection), POLLRDNORM, 0});
  }
  std::vector<HANDLE> handles;
  handles.reserve(wake.size());
  for (const WaitHandle handle : wake) handles.push_back(reinterpret_cast<HANDLE>(handle));
  InputReady ready;
  const auto poll = [&](int timeout) {
    return ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout);
  };
  if (!handles.empty()) {
    // What is there already is taken without tying anything.
    if (!entries.empty() && poll(0) > 0) {
      fill_ready(entries, listener != nullptr, ready);
      return ready;
    }
    if (!any_ready(handles)) wait_with_handles(entries, listener != nullptr, timeout_ms, handles);
    ready.woken = any_ready(handles);
    if (!entries.empty() && poll(0) > 0) fill_ready(entries, listener != nullptr, ready);
    return ready;
  }
  const auto deadline = deadline_after_ms(timeout_ms);
  // WSAPoll refuses an empty set: then the wait is a sleep.
  if (entries.empty()) {
    ::Sleep(static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
    return ready;
  }
  const int rc = poll_until(deadline, poll, interrupted);
  if (rc <= 0) return ready;
  fill_ready(entries, listener != nullptr, ready);
  return ready;
}

// An accepted socket takes the listener's non-blocking mode; it is set once
// more all the same, and kept from child processes.
Result<Socket, IoError> accept_connection(const TcpListener& listener) {
  const SOCKET s = ::accept(SocketAccess::fd(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Err(last_error());
  Socket socket = SocketAccess::socket(s);
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return Err(last_error());
  return socket;
}

Result<Socket, IoError> connect_with_timeout(std::string_view address_text,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  const auto address = parse_socket_address(address_text);
  if (!address) {
    return Err(IoError{IoErrorKind::invalid_data,
                       fmt::format("invalid socket address: {}", address_text)});
  }
  auto s = new_socket(address->storage.ss_family);
  if (!s) return Err(s.error());
  Socket socket = SocketAccess::socket(*s);
  const auto* target = reinterpret_cast<const sockaddr*>(&address->storage);
  if (::connect(*s, target, address->length) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
      return Err(win32::io_error_of(static_cast<unsigned long>(err)));
    }
    if (auto connected = wait_connected(*s, deadline); !connected) return Err(connected.error());
  }
  return socket;
}

Result<void, IoError> shutdown_write(Socket& socket) {
  if (::shutdown(SocketAccess::fd(socket), SD_SEND) != 0) return Err(last_error());
  return {};
}

}  // namespace kiv::platform
