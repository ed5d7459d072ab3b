#pragma once

// The few places where the BSD socket calls of POSIX and those of Winsock
// part ways, behind one set of functions: net.cpp makes the sockets of both
// systems on them. Each system implements them in its own folder
// (posix/bsd_socket.cpp, win32/bsd_socket.cpp). A socket travels here as a
// plain number: a descriptor, or a SOCKET on Windows.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/result.h"
#include "platform/wait_handle.h"

namespace kiv::platform::bsd {

/// A descriptor, or a SOCKET on Windows.
using Handle = std::intptr_t;

/// No socket: -1, which is also INVALID_SOCKET (all bits set).
inline constexpr Handle kNoHandle = -1;

/// The code that the last failed socket call of this thread left (errno, or
/// WSAGetLastError()).
int last_code();

/// The error that `code` stands for.
IoError error_of(int code);

/// The error of last_code().
inline IoError last_error() { return error_of(last_code()); }

/// Whether `code` says that a signal cut the call short.
bool interrupted(int code);

/// Whether `code` says that the call would have had to wait.
bool would_block(int code);

/// Closes `handle`, never twice (an interrupted close is not made again);
/// nothing for kNoHandle.
void close_handle(Handle handle);

/// A new non-blocking stream socket of the address family `family` that no
/// child process inherits.
Result<Handle, IoError> open_stream(int family);

/// Keeps other programs from binding the port of the listening socket
/// `handle` over it, where the system would let them.
void claim_port(Handle handle);

/// Accepts one pending connection of the non-blocking listening socket
/// `listener` without waiting; the new socket is not inherited either.
Result<Handle, IoError> accept_pending(Handle listener);

/// Connects `handle` (new from open_stream) to the address of `length` bytes
/// at `address`, waiting for it at most until `deadline`. The socket
/// afterwards reads and writes in the mode this system's Socket expects.
Result<void, IoError> connect_until(Handle handle, const void* address, int length,
                                    std::chrono::steady_clock::time_point deadline);

/// Receives at most `size` bytes without waiting: the count (0 at the end of
/// the stream), or -1 with last_code() telling why.
std::int64_t receive_now(Handle handle, char* data, std::size_t size);

/// Sends at most `size` bytes without waiting and without a signal for a
/// peer that has gone: the count, or -1 with last_code() telling why.
std::int64_t send_now(Handle handle, const char* data, std::size_t size);

/// Ends the sending half of `handle`.
Result<void, IoError> shut_sending(Handle handle);

/// One socket of a poll.
struct PollItem {
  Handle handle = kNoHandle;
  bool for_write = false;  // waits for room to write, else for something to read
  bool listening = false;  // a listening socket: something to read is a connection
  bool readable = false;   // after the poll: something to read, or a connection to accept
  bool writable = false;   // after the poll: room to write
  bool broken = false;     // after the poll: hung up or failed
};

/// One wait of the system's poll over `count` items, at most `timeout_ms`
/// (-1: no limit): more than 0 when one is ready, 0 when the time ran out,
/// less than 0 when it failed (last_code() says why). An empty set is a
/// sleep.
int poll_items(PollItem* items, std::size_t count, int timeout_ms);

/// poll_items that also ends as soon as one of the `wake_count` handles at
/// `wake` is ready (directory watches, the interrupt), and then sets
/// `woken`; their news is not taken. More than 0 only when an item is ready.
int poll_items_or_wake(PollItem* items, std::size_t count, const WaitHandle* wake,
                       std::size_t wake_count, int timeout_ms, bool& woken);

}  // namespace kiv::platform::bsd
