#include "common/listener.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/info_record.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/process.h"

namespace kiv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMaxWaitMs = std::numeric_limits<std::int32_t>::max();

// What can be waiting when the endpoint is withdrawn is at most the backlog;
// the margin takes in senders that looked the row up just before it went.
// The bound keeps a peer that connects without end from holding the
// withdrawal forever.
constexpr int kMaxQueuedAtWithdrawal = 2 * platform::kListenBacklog;

std::int32_t clamp_ms(std::int64_t ms) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(ms, std::numeric_limits<std::int32_t>::min(), kMaxWaitMs));
}

void answer_with(PendingAnswer& answer, std::string_view text) {
  if (!answer.connection) return;
  platform::Socket connection = std::move(*answer.connection);
  answer.connection.reset();
  connection.set_deadline(Clock::now() + kAnswerWriteTime);
  ignore_result(write_all(connection, text));
  ignore_result(platform::shutdown_write(connection));
}

// A sender writes its frame right after connecting; a peer that stays silent
// or stalls must not hold the listener past its own deadline, however short
// that is, so the read is bounded by the later of the two. A frame that
// cannot be read is refused, so that a sender that waits spools it at once.
std::optional<IncomingMessage> read_message(platform::Socket connection, Clock::time_point deadline,
                                            const std::string& token) {
  connection.set_deadline(std::max(deadline, Clock::now() + kMinFrameReadTime));
  auto request = read_request(connection);
  PendingAnswer answer{std::move(connection), std::nullopt, token};
  if (!request) {
    refuse(answer);
    return std::nullopt;
  }
  const bool proven = proves_sender(*request, token);
  answer.nonce = std::move(request->nonce);
  return IncomingMessage{std::move(request->payload), std::move(answer), proven};
}

}  // namespace

void acknowledge(PendingAnswer& answer) {
  if (!answer.connection) return;
  answer_with(answer, kiv::acknowledgement(answer.token, answer.nonce));
}

void refuse(PendingAnswer& answer) { answer_with(answer, kRefusal); }

Endpoint::Endpoint(platform::TcpListener socket, std::string murl_id, std::string address,
                   std::string token, fs::path murlery, fs::path info_file, std::int32_t poll_ms)
    : socket_(std::move(socket)),
      murl_id_(std::move(murl_id)),
      address_(std::move(address)),
      token_(std::move(token)),
      murlery_(std::move(murlery)),
      info_file_(std::move(info_file)),
      pid_(platform::current_pid()),
      poll_ms_(poll_ms) {}

// A moved-from endpoint counts as closed, so that only one of the two ever
// withdraws the registration.
Endpoint::Endpoint(Endpoint&& other) noexcept
    : socket_(std::move(other.socket_)),
      waiting_(std::move(other.waiting_)),
      murl_id_(std::move(other.murl_id_)),
      address_(std::move(other.address_)),
      token_(std::move(other.token_)),
      murlery_(std::move(other.murlery_)),
      info_file_(std::move(other.info_file_)),
      pid_(other.pid_),
      poll_ms_(other.poll_ms_),
      peers_(std::move(other.peers_)),
      closed_(std::exchange(other.closed_, true)) {}

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this == &other) return *this;
  close_if_open();
  socket_ = std::move(other.socket_);
  waiting_ = std::move(other.waiting_);
  murl_id_ = std::move(other.murl_id_);
  address_ = std::move(other.address_);
  token_ = std::move(other.token_);
  murlery_ = std::move(other.murlery_);
  info_file_ = std::move(other.info_file_);
  pid_ = other.pid_;
  poll_ms_ = other.poll_ms_;
  peers_ = std::move(other.peers_);
  closed_ = std::exchange(other.closed_, true);
  return *this;
}

Endpoint::~Endpoint() { close_if_open(); }

// Runs where nothing may throw: a fatal failure met while closing (the
// spool's clock error) ends only the clean-up.
void Endpoint::close_if_open() noexcept {
  if (closed_) return;
  try {
    (void)close_endpoint(*this);
  } catch (...) {  // NOLINT(bugprone-empty-catch): nobody is left to tell
  }
}

// The registry row goes first, so that no new sender finds the socket;
// what senders already queued on it goes into the own spool for the next
// start rather than being reset with the socket, and each sender learns
// whether it is stored (or keeps its message when the spool refused it). closed is set first, so
// that a failure part way is not repeated at destruction.
UnstoredMessages Endpoint::withdraw(bool mark_busy) {
  closed_ = true;
  ignore_result(remove_agent_if_owned(murl_id_, pid_, address_, murlery_));
  UnstoredMessages unstored;
  const Clock::time_point now = Clock::now();
  for (int taken = 0; taken < kMaxQueuedAtWithdrawal; ++taken) {
    if (!accept_one(now)) break;
  }
  // Every connection gets one shared bound for its frame, not one each.
  const Clock::time_point until = now + kMinFrameReadTime;
  // Senders still connecting now find no row and no listener soon; the
  // bound keeps a peer that connects without end from holding the ending.
  for (std::size_t read = 0; !waiting_.empty() && read < waiting_.size() + kMaxQueuedAtWithdrawal;
       ++read) {
    bool progressed = false;
    auto incoming = read_next_ready(until, until, progressed);
    if (incoming && peers_.strict && !incoming->proven) {
      refuse(incoming->answer);
    } else if (incoming) {
      ReplyTo message = split_reply_to(incoming->payload);
      if (!incoming->proven && peers_.unproven_body) {
        message.body = peers_.unproven_body(message.from_id, message.body);
      }
      if (enqueue_message(murl_id_, message.from_id, message.body, murlery_)) {
        acknowledge(incoming->answer);
      } else {
        refuse(incoming->answer);  // its sender keeps it
        unstored.senders.push_back(message.from_id);
      }
    } else if (Clock::now() >= until) {
      break;
    }
  }
  waiting_.clear();
  if (mark_busy) mark_perch_busy_if_owned(info_file_, pid_);
  return unstored;
}

bool Endpoint::accept_one(Clock::time_point now) {
  if (waiting_.size() >= kMaxWaitingConnections) return false;
  auto connection = platform::accept_connection(socket_);
  if (!connection) return false;
  waiting_.push_back({std::move(connection).value(), now + kSilentConnectionLimit});
  return true;
}

// Waits until `until` at the latest for one of the waiting connections, or
// the listening socket, to have something to read. New connections join the
// waiting ones; the oldest readable connection is read (its frame within
// `read_deadline`, but at least kMinFrameReadTime) and leaves the set.
// Nothing when no frame was read; `progressed` says whether a connection was
// read or accepted all the same.
std::optional<IncomingMessage> Endpoint::read_next_ready(Clock::time_point until,
                                                         Clock::time_point read_deadline,
                                                         bool& progressed) {
  progressed = false;
  Clock::time_point now = Clock::now();
  std::erase_if(waiting_, [&](const Waiting& w) { return w.silent_until <= now; });
  Clock::time_point wake = until;
  std::vector<const platform::Socket*> set;
  set.reserve(waiting_.size());
  for (const Waiting& w : waiting_) {
    wake = std::min(wake, w.silent_until);
    set.push_back(&w.connection);
  }
  const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  const platform::InputReady ready = platform::wait_for_input(
      socket_, set, static_cast<int>(std::clamp<std::int64_t>(timeout, 0, kMaxWaitMs)));
  std::optional<IncomingMessage> text;
  std::size_t read_at = waiting_.size();
  if (!ready.connections.empty()) {
    progressed = true;
    read_at = ready.connections.front();
    text = read_message(std::move(waiting_[read_at].connection), read_deadline, token_);
  }
  if (read_at < waiting_.size())
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(read_at));
  if (ready.listener) {
    now = Clock::now();
    while (accept_one(now)) progressed = true;
  }
  return text;
}

Result<Endpoint, std::string> bind_endpoint(std::string_view murl_id,
                                            std::chrono::milliseconds poll_interval,
                                            std::string_view peers) {
  fs::path murlery = murlery_dir();
  fs::path info_file = info_path(murl_id);
  auto socket = platform::listen_loopback();
  if (!socket) return Err("Failed to bind TCP listener: " + socket.error().message);
  auto address = platform::local_address(*socket);
  if (!address) return Err("Failed to get local address: " + address.error().message);
  std::string token = random_hex_token();
  if (auto registered = register_agent(murl_id, *address, token, peers, murlery); !registered) {
    return Err("Failed to register address: " + to_string(registered.error()));
  }
  return Endpoint(std::move(socket).value(), std::string(murl_id), std::move(address).value(),
                  std::move(token), std::move(murlery), std::move(info_file),
                  clamp_ms(poll_interval.count()));
}

std::optional<IncomingMessage> accept_incoming(Endpoint& endpoint, Clock::time_point deadline) {
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  const std::int64_t remaining_ms =
      std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), kMaxWaitMs);
  const std::int64_t wait =
      std::max<std::int64_t>(std::min<std::int64_t>(remaining_ms, endpoint.poll_ms_), 0);
  const Clock::time_point wait_end = Clock::now() + std::chrono::milliseconds(wait);
  // A connection accepted on the way may hold a frame already, so the wait
  // goes on after each accept, even at a deadline that has passed.
  for (;;) {
    bool progressed = false;
    auto text = endpoint.read_next_ready(wait_end, deadline, progressed);
    if (text) return text;
    if (!progressed && Clock::now() >= wait_end) return std::nullopt;
  }
}

std::optional<std::string> accept_message(Endpoint& endpoint, Clock::time_point deadline) {
  auto incoming = accept_incoming(endpoint, deadline);
  if (!incoming) return std::nullopt;
  acknowledge(incoming->answer);
  return std::move(incoming->payload);
}

UnstoredMessages close_endpoint(Endpoint& endpoint) {
  return endpoint.withdraw(/*mark_busy=*/true);
}

UnstoredMessages unregister_endpoint(Endpoint& endpoint) {
  return endpoint.withdraw(/*mark_busy=*/false);
}

void abandon_endpoint(Endpoint& endpoint) { endpoint.closed_ = true; }

void set_peer_policy(Endpoint& endpoint, PeerPolicy policy) { endpoint.peers_ = std::move(policy); }

}  // namespace kiv
