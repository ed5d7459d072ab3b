#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/wait_handle.h"

namespace kiv::platform {

/// The instant after which a socket's reads and writes give up with a
/// timed_out error; none means no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

/// The listen backlog of a listener's endpoint.
inline constexpr int kListenBacklog = 128;

/// A connected TCP stream that owns its descriptor (closed on destruction).
/// Every read and write waits at most until the socket's deadline; none of
/// them raises SIGPIPE.
class Socket final : public ByteStream {
 public:
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() override;

  /// Sets the deadline of all later reads and writes.
  void set_deadline(Deadline deadline) { deadline_ = deadline; }
  Deadline deadline() const { return deadline_; }

  /// Reads what is available, waiting for at least one byte or the end of
  /// the stream (0) until the deadline.
  Result<std::size_t, IoError> read(char* data, std::size_t size) override;
  /// Writes what the connection takes, waiting for room until the deadline.
  Result<std::size_t, IoError> write(const char* data, std::size_t size) override;

 private:
  explicit Socket(std::intptr_t fd) : fd_(fd) {}
  friend class SocketAccess;

  std::intptr_t fd_ = -1;  // a descriptor, or a SOCKET on Windows
  Deadline deadline_;
};

/// A listening TCP socket that owns its descriptor (closed on destruction).
class TcpListener {
 public:
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

 private:
  explicit TcpListener(std::intptr_t fd) : fd_(fd) {}
  friend class SocketAccess;

  std::intptr_t fd_ = -1;  // a descriptor, or a SOCKET on Windows
};

/// A listener on 127.0.0.1 at a port the system picks.
Result<TcpListener, IoError> listen_loopback(int backlog = kListenBacklog);

/// The listener's local address, "127.0.0.1:<port>".
Result<std::string, IoError> local_address(const TcpListener& listener);

/// What wait_for_input found ready to read.
struct InputReady {
  bool listener = false;                 // a connection waits to be accepted
  std::vector<std::size_t> connections;  // positions in the list given, ascending
  bool woken = false;                    // one of the other handles is ready
};

/// Waits at most `timeout_ms` (negative counts as 0) until the listener has a
/// connection to accept or one of `connections` has something to read (data,
/// its end or an error), and says which. Nothing is ready on time-out and on
/// error. A null `listener` is not waited on: only the connections are. This
/// is the one wait of a listener's cycle: it also ends as soon as one of
/// `wake` is ready (directory watches, the interrupt), which it reports
/// without taking their news.
InputReady wait_for_input(const TcpListener* listener,
                          const std::vector<const Socket*>& connections, int timeout_ms,
                          const std::vector<WaitHandle>& wake = {});

/// Accepts one pending connection without ever blocking: an error when none
/// is pending (also when one announced by wait_for_input vanished meanwhile).
/// The connection starts without a deadline. Connections never take a
/// process's last two descriptors: where the process has a descriptor
/// limit, accepting fails with no_descriptors before they would.
Result<Socket, IoError> accept_connection(const TcpListener& listener);

/// Connects to "a.b.c.d:port" or "[ipv6]:port", waiting at most `timeout`.
/// An address that does not parse is an invalid_data error; a connection not
/// made in time is a timed_out error. The socket starts without a deadline.
Result<Socket, IoError> connect_with_timeout(std::string_view address_text,
                                             std::chrono::milliseconds timeout);

/// Ends the sending half: the peer reads the end of the stream.
Result<void, IoError> shutdown_write(Socket& socket);

}  // namespace kiv::platform
