#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/net.h"

namespace kiv {

// A listener's endpoint: a TCP socket on 127.0.0.1 at a port the system
// picks, published in the agent registry under the listener's id. Senders
// connect to the published address and write one frame; the listener takes
// one message per bounded wait. All operations run on the thread that bound
// the endpoint.

/// The shortest time an accepted connection gets to deliver its whole frame.
inline constexpr std::chrono::milliseconds kMinFrameReadTime{100};

/// The longest an accepted connection may stay silent before it is dropped:
/// as long as a sender keeps trying to write its frame.
inline constexpr std::chrono::seconds kSilentConnectionLimit{5};

/// The most accepted connections that wait for their frame at once; further
/// ones wait in the listen backlog until some of these have been read.
inline constexpr std::size_t kMaxWaitingConnections = 256;

/// The longest time the listener spends writing one answer.
inline constexpr std::chrono::milliseconds kAnswerWriteTime{100};

/// The answer that a received frame still owes its sender: the connection
/// stays open until the message is printed or stored, then gets the
/// acknowledgement (or, when the listener gives up on it, the refusal).
/// Dropping it unanswered closes the connection without an answer, which a
/// sender that waits takes as no acknowledgement. Move-only.
struct PendingAnswer {
  std::optional<platform::Socket> connection;  // none once answered
  std::optional<std::string> nonce;            // none for a plain frame
  std::string token;                           // the listener's per-run token
};

/// Writes the acknowledgement and closes the connection; nothing when it was
/// answered already. A sender that has gone is no error.
void acknowledge(PendingAnswer& answer);

/// Writes the refusal and closes the connection; nothing when it was
/// answered already.
void refuse(PendingAnswer& answer);

/// A frame taken from the endpoint, its answer still owed.
struct IncomingMessage {
  std::string payload;  // as it arrived, header included
  PendingAnswer answer;
  /// Whether the sender proved that it can read this listener's registry
  /// row, which only the listener's own user can: false for every frame of
  /// an unknown local process (and of senders that predate the proof).
  bool proven = false;
};

/// What the endpoint does with frames of senders that did not prove they
/// are this user's, when it stores the queued ones at its withdrawal.
struct PeerPolicy {
  /// Refuse them instead of storing them.
  bool strict = false;
  /// The body to store in place of theirs (none: theirs as it is).
  std::function<std::string(std::string_view from_id, std::string_view body)> unproven_body;
};

/// The messages that a withdrawal found queued on the socket and could not
/// put into the spool (their senders were refused): how many, and their
/// senders ("" for none), in order.
struct UnstoredMessages {
  std::vector<std::string> senders;
  std::size_t count() const { return senders.size(); }
};

/// A bound and published endpoint. Move-only; destroying one that is still
/// open closes it (close_endpoint) first, and destruction always closes the
/// socket.
class Endpoint {
 public:
  Endpoint(Endpoint&& other) noexcept;
  /// Closes this endpoint, if open, before taking over `other`.
  Endpoint& operator=(Endpoint&& other) noexcept;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  const std::string& murl_id() const { return murl_id_; }
  /// The published address, "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  /// The longest single wait for a connection.
  std::int32_t poll_ms() const { return poll_ms_; }
  /// The per-run token published in the registry row.
  const std::string& token() const { return token_; }
  /// True once closed, unregistered or abandoned.
  bool closed() const { return closed_; }

 private:
  Endpoint(platform::TcpListener socket, std::string murl_id, std::string address,
           std::string token, std::filesystem::path murlery, std::filesystem::path info_file,
           std::int32_t poll_ms);

  friend Result<Endpoint, std::string> bind_endpoint(std::string_view murl_id,
                                                     std::chrono::milliseconds poll_interval,
                                                     std::string_view peers);
  friend std::optional<IncomingMessage> accept_incoming(
      Endpoint& endpoint, std::chrono::steady_clock::time_point deadline);
  friend UnstoredMessages close_endpoint(Endpoint& endpoint);
  friend UnstoredMessages unregister_endpoint(Endpoint& endpoint);
  friend void abandon_endpoint(Endpoint& endpoint);
  friend void set_peer_policy(Endpoint& endpoint, PeerPolicy policy);

  // The common part of every ending but abandonment.
  UnstoredMessages withdraw(bool mark_busy);
  // Accepts one queued connection into the waiting set, if there is room.
  bool accept_one(std::chrono::steady_clock::time_point now);
  std::optional<IncomingMessage> read_next_ready(
      std::chrono::steady_clock::time_point until,
      std::chrono::steady_clock::time_point read_deadline, bool& progressed);
  // close_endpoint unless already closed, swallowing every failure.
  void close_if_open() noexcept;

  // An accepted connection whose frame has not arrived yet.
  struct Waiting {
    platform::Socket connection;
    std::chrono::steady_clock::time_point silent_until;
  };

  platform::TcpListener socket_;
  // Accepted connections waiting for their frame, oldest first; each is
  // read once it has something to read and dropped when silent too long.
  std::vector<Waiting> waiting_;
  std::string murl_id_;
  std::string address_;
  std::string token_;
  std::filesystem::path murlery_;
  std::filesystem::path info_file_;
  std::uint32_t pid_;
  std::int32_t poll_ms_;
  // How frames of unproven senders are stored, or refused, at the withdrawal.
  PeerPolicy peers_;
  bool closed_ = false;
};

/// Binds an endpoint for `murl_id` and publishes its address with a fresh
/// random token and `peers` (kPeersOpen or kPeersStrict; empty: none).
/// `poll_interval` becomes poll_ms, limited to 2,147,483,647. Errors: "Failed to bind TCP
/// listener: ", "Failed to get local address: " or "Failed to register
/// address: " followed by the cause; the socket is closed then.
Result<Endpoint, std::string> bind_endpoint(std::string_view murl_id,
                                            std::chrono::milliseconds poll_interval,
                                            std::string_view peers = {});

/// Waits at most min(time to `deadline`, poll_ms) for one message and
/// returns its frame with the answer it is owed. Nothing on time-out and on
/// every failure; a frame that cannot be read is refused. Connections are accepted as they come and
/// wait together for their frames, each for at most kSilentConnectionLimit, so that a silent peer
/// holds up no other sender; once a connection has something to read, its frame must be complete
/// within the time left to `deadline`, but at least kMinFrameReadTime, or the connection is
/// dropped. One message per call; others already readable are taken by the next calls.
std::optional<IncomingMessage> accept_incoming(Endpoint& endpoint,
                                               std::chrono::steady_clock::time_point deadline);

/// accept_incoming for a caller that takes the message into its own care at
/// once: the payload, acknowledged before it is returned.
std::optional<std::string> accept_message(Endpoint& endpoint,
                                          std::chrono::steady_clock::time_point deadline);

/// Withdraws this listener's own registry row, moves the messages still
/// queued on the socket into the listener's spool (acknowledging each one
/// stored, refusing each one the spool does not take), marks info.json busy, and
/// leaves the endpoint closed. The socket stays open until destruction.
/// Failures are not reported, but the queued messages that the spool refused
/// are returned.
UnstoredMessages close_endpoint(Endpoint& endpoint);

/// close_endpoint without the busy marking: info.json is left untouched.
UnstoredMessages unregister_endpoint(Endpoint& endpoint);

/// Sets how the withdrawal treats the queued frames of unproven senders.
void set_peer_policy(Endpoint& endpoint, PeerPolicy policy);

/// Leaves the endpoint closed without touching the registry, info.json or
/// the queued connections, as an ended process would leave them.
void abandon_endpoint(Endpoint& endpoint);

}  // namespace kiv
