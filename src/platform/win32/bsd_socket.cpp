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

// Each listening socket that a wait has waited on stays tied to an event of
// its own (WSAEventSelect, FD_ACCEPT) until it is closed: a wait for
// connections is then one WaitForMultipleObjects, rather than the tie, the
// wait, the untie and the polls before and after it, each a round trip to
// Wine's server. The event is set while a connection waits: Windows records
// FD_ACCEPT once and records it again (when a connection still waits) only
// at the next accept, so accept_pending resets the event just before each
// accept; until then every wait sees it, as a poll would. The table is
// never destroyed, so that no thread meets it gone at the process's end.
class ListenerEvents {
 public:
  // The event of the listening socket `s`, tied to it at the first call;
  // WSA_INVALID_EVENT when it cannot be (the waits then poll it).
  WSAEVENT event_of(SOCKET s) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Tied& tied : tied_) {
      if (tied.socket == s) return tied.event;
    }
    const WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT) return event;
    if (::WSAEventSelect(s, event, FD_ACCEPT) != 0) {
      ::WSACloseEvent(event);
      return WSA_INVALID_EVENT;
    }
    tied_.push_back({s, event});
    return event;
  }

  // The event of `s` if it has one, without tying it.
  WSAEVENT find(SOCKET s) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Tied& tied : tied_) {
      if (tied.socket == s) return tied.event;
    }
    return WSA_INVALID_EVENT;
  }

  // Closes `s` and its event; the entry goes first, under the lock, so that
  // a socket that gets the same number afterwards is never taken for it.
  void close(SOCKET s) {
    WSAEVENT event = WSA_INVALID_EVENT;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = tied_.begin(); it != tied_.end(); ++it) {
        if (it->socket != s) continue;
        event = it->event;
        tied_.erase(it);
        break;
      }
      ::closesocket(s);
    }
    if (event != WSA_INVALID_EVENT) ::WSACloseEvent(event);
  }

 private:
  struct Tied {
    SOCKET socket;
    WSAEVENT event;
  };
  std::mutex mutex_;
  std::vector<Tied> tied_;
};

ListenerEvents& listener_events() {
  static ListenerEvents* const events = new ListenerEvents;
  return *events;
}

}  // namespace

int last_code() { return ::WSAGetLastError(); }

IoError error_of(int code) { return win32::io_error_of(static_cast<unsigned long>(code)); }

bool interrupted(int code) { return code == WSAEINTR; }

bool would_block(int code) { return code == WSAEWOULDBLOCK; }

void close_handle(Handle handle) {
  if (handle != kNoHandle) listener_events().close(socket_of(handle));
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

// An accepted socket takes the listener's properties: its non-blocking mode,
// and its tie to the listener's event for FD_ACCEPT alone, which a connected
// socket never records. It is kept from child processes.
Result<Handle, IoError> accept_pending(Handle listener) {
  const SOCKET l = socket_of(listener);
  // The accept records FD_ACCEPT again while a connection still waits.
  if (const WSAEVENT event = listener_events().find(l); event != WSA_INVALID_EVENT) {
    (void)::WSAResetEvent(event);
  }
  const SOCKET s = ::accept(l, nullptr, nullptr);
  if (s == INVALID_SOCKET) return Err(last_error());
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Handle>(s);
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

// The events that waits tie their connections to, kept for the next wait
// rather than made and closed each time (each is a server call under Wine).
// A thread-local event with a destructor is not safe here: MinGW's threads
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

// One WSAPoll of `sockets` without waiting, their readiness taken in: how
// many are ready, or less than 0 when it failed.
int poll_now(const std::vector<PollItem*>& sockets) {
  std::vector<WSAPOLLFD> entries(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    entries[i] = {socket_of(sockets[i]->handle),
                  static_cast<SHORT>(sockets[i]->for_write ? POLLWRNORM : POLLRDNORM), 0};
  }
  const int polled = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), 0);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const SHORT revents = polled > 0 ? entries[i].revents : 0;
    sockets[i]->readable = (revents & POLLRDNORM) != 0;
    sockets[i]->writable = (revents & POLLWRNORM) != 0;
    sockets[i]->broken = (revents & (POLLHUP | POLLERR)) != 0;
  }
  return polled;
}

// Waits on the items and on `wake` together, in one WaitForMultipleObjects:
// listening sockets through their own events (ListenerEvents), the other
// sockets tied to an event of the pool for the wait and let go after it.
// What the other sockets have already is taken first, without tying them:
// a socket tied while data waits does not always make its event ready
// (under Wine a reader that stopped part way through a long frame would
// wait for bytes that its sender holds back until it reads). The wake
// handles come first in the wait, so that the handle it names tells
// whether one of them is set; the listeners' events are then asked, and
// the other sockets polled once. kNoEvent when the other sockets can be
// tied to no event: then poll.
constexpr int kNoEvent = -2;
int wait_on_events(PollItem* items, std::size_t count, const WaitHandle* wake,
                   std::size_t wake_count, int timeout_ms, bool& woken) {
  woken = false;
  std::vector<HANDLE> handles;
  for (std::size_t i = 0; i < wake_count; ++i) handles.push_back(reinterpret_cast<HANDLE>(wake[i]));
  const std::size_t first_listener = handles.size();
  std::vector<std::size_t> listeners;  // the item of each listener's handle
  std::vector<PollItem*> others;
  for (std::size_t i = 0; i < count; ++i) {
    if (items[i].listening && !items[i].for_write) {
      const WSAEVENT event = listener_events().event_of(socket_of(items[i].handle));
      if (event != WSA_INVALID_EVENT) {
        handles.push_back(event);
        listeners.push_back(i);
        continue;
      }
    }
    others.push_back(&items[i]);
  }
  // Whether each listener's event is set: the one at `known_set` is, those
  // from `ask_from` on are asked, the rest are not.
  const auto take_listeners = [&](std::size_t known_set, std::size_t ask_from) {
    int ready = 0;
    for (std::size_t k = 0; k < listeners.size(); ++k) {
      const std::size_t at = first_listener + k;
      const bool set = at == known_set ||
                       (at >= ask_from && ::WaitForSingleObject(handles[at], 0) == WAIT_OBJECT_0);
      PollItem& item = items[listeners[k]];
      item.readable = set;
      item.writable = false;
      item.broken = false;
      if (set) ++ready;
    }
    return ready;
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  if (!others.empty()) {
    const int polled = poll_now(others);
    if (polled < 0) return polled;
    if (polled > 0) return polled + take_listeners(kNone, first_listener);
  }
  const WSAEVENT event = others.empty() ? WSA_INVALID_EVENT : SocketEvents::shared().take();
  if (!others.empty() && event == WSA_INVALID_EVENT) return kNoEvent;
  if (event != WSA_INVALID_EVENT) {
    for (const PollItem* item : others) {
      const long events = item->for_write ? FD_WRITE | FD_CLOSE : FD_READ | FD_CLOSE;
      (void)::WSAEventSelect(socket_of(item->handle), event, events);
    }
    handles.push_back(event);
  }
  // What one wait can take; the few handles a listener has fit many times.
  if (handles.size() > MAXIMUM_WAIT_OBJECTS) handles.resize(MAXIMUM_WAIT_OBJECTS);
  const DWORD limit = static_cast<DWORD>(timeout_ms < 0 ? INFINITE : timeout_ms);
  DWORD rc = WAIT_TIMEOUT;
  if (handles.empty()) {
    ::Sleep(limit);
  } else {
    rc = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, limit);
  }
  // The first handle that is set; those before it are not.
  const std::size_t first_set =
      rc < WAIT_OBJECT_0 + handles.size() ? rc - WAIT_OBJECT_0 : handles.size();
  woken = first_set < first_listener;
  const bool listener_set =
      first_set >= first_listener && first_set < first_listener + listeners.size();
  // After a wake handle each listener is asked; after a listener, those
  // behind it; after the other sockets' event or the time-out, none is set.
  int ready = woken          ? take_listeners(kNone, first_listener)
              : listener_set ? take_listeners(first_set, first_set + 1)
                             : take_listeners(kNone, kNone);
  if (event != WSA_INVALID_EVENT) {
    for (const PollItem* item : others) {
      (void)::WSAEventSelect(socket_of(item->handle), nullptr, 0);
    }
    (void)::WSAResetEvent(event);
    SocketEvents::shared().give_back(event);
    const int polled = poll_now(others);
    if (polled > 0) ready += polled;
  }
  return ready;
}

// Whether any item is a listening socket.
bool any_listening(const PollItem* items, std::size_t count) {
  return std::any_of(items, items + count, [](const PollItem& item) { return item.listening; });
}

// WSAPoll over the items, or a sleep for none (WSAPoll refuses an empty set).
int poll_sockets(PollItem* items, std::size_t count, int timeout_ms) {
  if (count == 0) {
    ::Sleep(static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
    return 0;
  }
  std::vector<WSAPOLLFD> entries = poll_entries_of(items, count);
  const int rc = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout_ms);
  if (rc > 0) take_readiness(items, entries);
  return rc;
}

}  // namespace

// A wait that takes in a listening socket waits on its event, as the waits
// with wake handles do.
int poll_items(PollItem* items, std::size_t count, int timeout_ms) {
  if (any_listening(items, count)) {
    bool woken = false;
    const int rc = wait_on_events(items, count, nullptr, 0, timeout_ms, woken);
    if (rc != kNoEvent) return rc;
  }
  return poll_sockets(items, count, timeout_ms);
}

int poll_items_or_wake(PollItem* items, std::size_t count, const WaitHandle* wake,
                       std::size_t wake_count, int timeout_ms, bool& woken) {
  woken = false;
  const int rc = wait_on_events(items, count, wake, wake_count, timeout_ms, woken);
  if (rc != kNoEvent) return rc;
  // No event to tie the sockets to: the handles are looked at before and
  // after a poll of the sockets alone.
  std::vector<HANDLE> handles;
  for (std::size_t i = 0; i < wake_count; ++i) handles.push_back(reinterpret_cast<HANDLE>(wake[i]));
  const auto any_set = [&] {
    return !handles.empty() &&
           ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 0) <
               WAIT_OBJECT_0 + handles.size();
  };
  woken = any_set();
  if (woken) return poll_sockets(items, count, 0) > 0 ? 1 : 0;
  const int polled = poll_sockets(items, count, timeout_ms);
  woken = any_set();
  return polled;
}

}  // namespace kiv::platform::bsd
