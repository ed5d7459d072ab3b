#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/protocol.h"
#include "platform/net.h"

namespace kiv {

// A listener's endpoint: a TCP socket on 127.0.0.1 at a port the system
// picks, published in the agent registry under the listener's id. Senders
// connect to the published address and write one frame. Every accepted
// connection keeps its own read state and is read only as far as it has
// sent, so that no peer, silent, trickling or stalled, holds up the
// listener or another sender. All operations run on the thread that bound
// the endpoint.

/// The time an accepted connection has to deliver its whole frame; a
/// connection still short of it then is refused and closed. As long as a
/// sender keeps trying to write its frame.
inline constexpr std::chrono::seconds kFrameReadLimit{5};

/// The most accepted connections that wait for their frame at once.
/// Beyond it the oldest one is closed once it has had kMinWaitBeforeEviction,
/// and until then new ones wait in the listen backlog.
inline constexpr std::size_t kMaxWaitingConnections = 256;
inline constexpr std::chrono::seconds kMinWaitBeforeEviction{1};

/// The most that one look at a readable connection reads from it, so that
/// one fast peer cannot keep the cycle reading.
inline constexpr std::size_t kMaxReadPerLook = 64 * 1024;

/// The longest time the listener spends reading the frames still queued at
/// its withdrawal.
inline constexpr std::chrono::milliseconds kWithdrawalReadTime{100};

/// The longest time the listener spends writing one answer.
inline constexpr std::chrono::milliseconds kAnswerWriteTime{100};

/// The first and the longest pause of accepting when the process has no
/// descriptor left; each failed accept after a pause doubles it.
inline constexpr std::chrono::milliseconds kFirstAcceptPause{10};
inline constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

/// The answer that a received frame still owes its sender: the connection
/// stays open until the message is printed or stored, then gets the
/// acknowledgement (or, when the listener gives up on it, the refusal).
/// Dropping it unanswered closes the connection without an answer, which a
/// sender that waits takes as no acknowledgement. Move-only.
struct PendingAnswer {
  std::optional<platform::Socket> connection;  // none once answered
  AnswerKey key;                               // what the acknowledgement covers
  std::string token;                           // the listener's per-run token
};

/// Writes the acknowledgement (saying what became of the message, for
/// senders that take the word) and closes the connection; nothing when it
/// was answered already. A sender that has gone is no error.
void acknowledge(PendingAnswer& answer, Receipt receipt = Receipt::stored);

/// Writes the refusal and closes the connection; nothing when it was
/// answered already.
void refuse(PendingAnswer& answer);

/// A frame taken from the endpoint, its answer still owed.
struct IncomingMessage {
  std::string payload;  // as it arrived, header included
  PendingAnswer answer;
  /// Whether the sender proved that it can read this listener's registry
  /// row, which only the listener's own user can, for this connection and
  /// this payload: false for every frame of an unknown local process, for
  /// a replayed or altered opening, and for senders that predate the proof.
  bool proven = false;
  /// The sender's id of the message, from proven senders only: nobody else
  /// may have a message of this user's taken for one already printed.
  std::optional<std::string> message_id;
};

/// A bound and published endpoint. Move-only; destroying one that is still
/// open withdraws its row and marks the perch busy as close does, and
/// refuses the frames still queued (their senders keep them); destruction
/// always closes the socket.
class Endpoint {
 public:
  /// Binds an endpoint for `murl_id` and publishes its address with a
  /// fresh random token and `peers` (kPeersOpen or kPeersStrict; empty:
  /// none). `poll_interval` becomes poll_ms, limited to 2,147,483,647.
  /// Errors: "Failed to bind TCP listener: ", "Failed to get local
  /// address: " or "Failed to register address: " followed by the cause;
  /// the socket is closed then.
  static Result<Endpoint, std::string> bind(std::string_view murl_id,
                                            std::chrono::milliseconds poll_interval,
                                            std::string_view peers = {});

  // Defaulted where the state is complete.
  Endpoint(Endpoint&&) noexcept;
  /// Withdraws this endpoint, if open, before taking over the other.
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();

  const std::string& murl_id() const;
  /// The published address, "127.0.0.1:<port>".
  const std::string& address() const;
  /// The longest single wait for a connection.
  std::int32_t poll_ms() const;
  /// The per-run token published in the registry row.
  const std::string& token() const;
  /// True once closed, unregistered or abandoned.
  bool closed() const;

  /// Waits at most min(time to `deadline`, poll_ms) for one message and
  /// returns its frame with the answer it is owed; nothing on time-out. A
  /// past deadline looks once at what is there and returns at once. Each
  /// look reads every readable connection as far as it has sent (at most
  /// kMaxReadPerLook), accepts what waits, answers the openings that ask
  /// for a challenge, and refuses frames that cannot be read and
  /// connections past kFrameReadLimit. Frames completed in one look are
  /// returned by this call and the next ones, one each. The wait also ends,
  /// with nothing, as soon as one of `wake` is ready (the caller takes its
  /// news); `woken`, when given, tells whether one was seen ready.
  std::optional<IncomingMessage> accept(std::chrono::steady_clock::time_point deadline,
                                        const std::vector<platform::WaitHandle>& wake = {},
                                        bool* woken = nullptr);

  /// Withdraws this listener's own registry row, reads the frames still
  /// queued on the socket (for at most kWithdrawalReadTime) and returns
  /// them, their answers owed, for the caller to take or refuse; marks
  /// info.json busy and leaves the endpoint closed. The socket stays open
  /// until destruction.
  std::vector<IncomingMessage> close();
  /// close without the busy marking: info.json is left untouched.
  std::vector<IncomingMessage> unregister();
  /// Leaves the endpoint closed without touching the registry, info.json
  /// or the queued connections, as an ended process would leave them.
  void abandon();

  /// A line for the console about the endpoint's own trouble (descriptors
  /// ran out), once; none most of the time.
  std::optional<std::string> take_notice();

  struct State;

 private:
  explicit Endpoint(std::unique_ptr<State> state);
  // The whole state behind one handle: moves are the handle's, and the
  // state's own destructor withdraws an endpoint still open, once.
  std::unique_ptr<State> state_;
};

/// Endpoint::bind, by the name the listener's design gives it.
Result<Endpoint, std::string> bind_endpoint(std::string_view murl_id,
                                            std::chrono::milliseconds poll_interval,
                                            std::string_view peers = {});

/// Endpoint::accept for a caller that takes the message into its own care
/// at once: the payload, acknowledged before it is returned.
std::optional<std::string> accept_message(Endpoint& endpoint,
                                          std::chrono::steady_clock::time_point deadline);

}  // namespace kiv
