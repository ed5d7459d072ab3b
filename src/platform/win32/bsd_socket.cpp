#include "platform/bsd_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "platform/socket_wait.h"
#include "platform/win32/errors.h"

namespace kiv::platform::bsd {
namespace {
using Clock = std::chrono::steady_clock;

SOCKET socket_of(Handle handle) { return static_cast<SOCKET>(handle); }

// Winsock is started once, for the life of the process.
Result<void, IoError> start_winsock() {
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data{};
    started = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) return Err(error_of(started));
  return {};
}

// Windows has no per-call MSG_DONTWAIT: every socket is non-blocking, and
// waits go through WSAPoll against the deadline instead.
Result<void, IoError> set_non_blocking(SOCKET s) {
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return Err(last_error());
  return {};
}

// Whether WSAPoll reports an error on `s` now, without waiting.
bool error_pending(SOCKET s) {
  WSAPOLLFD entry{s, POLLRDNORM, 0};
  return ::WSAPoll(&entry, 1, 0) > 0 && (entry.revents & POLLERR) != 0;
}

int chunk_of(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

int last_code() { return ::WSAGetLastError(); }

IoError error_of(int code) { return win32::io_error_of(static_cast<unsigned long>(code)); }

bool interrupted(int code) { return code == WSAEINTR; }

bool would_block(int code) { return code == WSAEWOULDBLOCK; }

void close_handle(Handle handle) {
  if (handle != kNoHandle) ::closesocket(socket_of(handle));
}

// Sockets are never inherited by child processes.
Result<Handle, IoError> open_stream(int family) {
  if (auto started = start_winsock(); !started) return Err(started.error());
  const SOCKET s =
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Err(last_error());
  if (auto mode = set_non_blocking(s); !mode) {
    ::closesocket(s);
    return Err(mode.error());
  }
  return static_cast<Handle>(s);
}

// SO_EXCLUSIVEADDRUSE keeps any other program from binding the same port
// over the listener.
void claim_port(Handle handle) {
  BOOL exclusive = TRUE;
  (void)::setsockopt(socket_of(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
}

// An accepted socket takes the listener's non-blocking mode; it is set once
// more all the same, and kept from child processes.
Result<Handle, IoError> accept_pending(Handle listener) {
  const SOCKET s = ::accept(socket_of(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return Err(last_error());
  const auto handle = static_cast<Handle>(s);
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (auto mode = set_non_blocking(s); !mode) {
    close_handle(handle);
    return Err(mode.error());
  }
  return handle;
}

// Waits for the connect in progress. WSAPoll cannot be trusted with it (older
// Windows never reports a refused connect; Wine reports it as POLLERR), so
// select with the exception set tells success from failure.
Result<void, IoError> connect_until(Handle handle, const void* address, int length,
                                    std::chrono::steady_clock::time_point deadline) {
  const SOCKET s = socket_of(handle);
  if (::connect(s, static_cast<const sockaddr*>(address), length) == 0) return {};
  const int err = ::WSAGetLastError();
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return Err(error_of(err));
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
    int size = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
      return Err(last_error());
    }
    if (error != 0) return Err(error_of(error));
    if (FD_ISSET(s, &failed)) return Err(error_of(WSAECONNREFUSED));
    return {};
  }
}

// Wine answers a non-blocking recv on a connection that its peer reset with
// 0, as if the peer had ended in order; only WSAPoll's POLLERR tells the two
// apart. A reset must not pass for the clean end after a whole message, so
// every 0 is checked, also one that came before any wait (the reset had
// arrived already).
std::int64_t receive_now(Handle handle, char* data, std::size_t size) {
  const SOCKET s = socket_of(handle);
  const int n = ::recv(s, data, chunk_of(size), 0);
  if (n == 0 && size > 0 && error_pending(s)) {
    ::WSASetLastError(WSAECONNRESET);
    return -1;
  }
  return n;
}

// Windows has no SIGPIPE: a peer that has gone away is an error here.
std::int64_t send_now(Handle handle, const char* data, std::size_t size) {
  return ::send(socket_of(handle), data, chunk_of(size), 0);
}

Result<void, IoError> shut_sending(Handle handle) {
  if (::shutdown(socket_of(handle), SD_SEND) != 0) return Err(last_error());
  return {};
}

namespace {

std::vector<WSAPOLLFD> poll_entries_of(const PollItem* items, std::size_t count) {
  std::vector<WSAPOLLFD> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries[i] = {socket_of(items[i].handle),
                  static_cast<SHORT>(items[i].for_write ? POLLWRNORM : POLLRDNORM), 0};
  }
  return entries;
}

// The items' readiness as WSAPoll reported it in `entries`.
void take_readiness(PollItem* items, const std::vector<WSAPOLLFD>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    items[i].readable = (entries[i].revents & POLLRDNORM) != 0;
    items[i].writable = (entries[i].revents & POLLWRNORM) != 0;
    items[i].broken = (entries[i].revents & (POLLHUP | POLLERR)) != 0;
  }
}

// Whether one of `handles` is ready now.
bool any_ready(const std::vector<HANDLE>& handles) {
  return !handles.empty() &&
         ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 0) <
             WAIT_OBJECT_0 + handles.size();
}

// The events that waits tie their sockets to, kept for the next wait rather
// than made and closed each time (each is a server call under Wine). A
// thread-local event with a destructor is not safe here: MinGW's threads
// may free its storage before the destructor runs at thread exit. The pool
// lives for the whole process; its events close with it.
class SocketEvents {
 public:
  static SocketEvents& shared() {
    static SocketEvents* const events = new SocketEvents;
    return *events;
  }

  // An event of the pool, or a new one; WSA_INVALID_EVENT if none can be made.
  WSAEVENT take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        const WSAEVENT event = idle_.back();
        idle_.pop_back();
        return event;
      }
    }
    return ::WSACreateEvent();
  }

  // Gives back a reset event for the next wait.
  void give_back(WSAEVENT event) {
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(event);
  }

 private:
  std::mutex mutex_;
  std::vector<WSAEVENT> idle_;
};

// Waits on the sockets together with `handles`: the sockets are tied to one
// event for the wait (WSAPoll cannot wait on anything else), and let go
// after it. Their readiness is recorded level by level, so a connection or
// data already there when they are tied makes the event ready at once.
void wait_with_handles(const PollItem* items, std::size_t count, int timeout_ms,
                       std::vector<HANDLE> handles) {
  const WSAEVENT event = count > 0 ? SocketEvents::shared().take() : WSA_INVALID_EVENT;
  const bool tie = event != WSA_INVALID_EVENT;
  if (tie) {
    for (std::size_t i = 0; i < count; ++i) {
      const long events = items[i].listening ? FD_ACCEPT : FD_READ | FD_CLOSE;
      (void)::WSAEventSelect(socket_of(items[i].handle), event, events);
    }
    handles.insert(handles.begin(), event);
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
    for (std::size_t i = 0; i < count; ++i) {
      (void)::WSAEventSelect(socket_of(items[i].handle), nullptr, 0);
    }
    (void)::WSAResetEvent(event);
    SocketEvents::shared().give_back(event);
  }
}

}  // namespace

// WSAPoll refuses an empty set: then the wait is a sleep.
int poll_items(PollItem* items, std::size_t count, int timeout_ms) {
  if (count == 0) {
    ::Sleep(static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
    return 0;
  }
  std::vector<WSAPOLLFD> entries = poll_entries_of(items, count);
  const int rc = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout_ms);
  if (rc > 0) take_readiness(items, entries);
  return rc;
}

// What is ready already is taken without tying anything; else the sockets
// and the handles are waited on together, and the sockets looked at again.
int poll_items_or_wake(PollItem* items, std::size_t count, const WaitHandle* wake,
                       std::size_t wake_count, int timeout_ms, bool& woken) {
  std::vector<HANDLE> handles;
  handles.reserve(wake_count);
  for (std::size_t i = 0; i < wake_count; ++i) handles.push_back(reinterpret_cast<HANDLE>(wake[i]));
  std::vector<WSAPOLLFD> entries = poll_entries_of(items, count);
  const auto poll_now = [&] {
    return entries.empty() ? 0 : ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), 0);
  };
  if (const int rc = poll_now(); rc > 0) {
    take_readiness(items, entries);
    return rc;
  }
  if (!any_ready(handles)) wait_with_handles(items, count, timeout_ms, handles);
  woken = any_ready(handles);
  const int rc = poll_now();
  if (rc > 0) take_readiness(items, entries);
  return rc;
}

}  // namespace kiv::platform::bsd
