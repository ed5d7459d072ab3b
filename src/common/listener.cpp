#include "common/listener.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "common/info_record.h"
#include "common/murlery.h"
#include "common/registry.h"
#include "common/sqlite.h"
#include "platform/fs.h"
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
constexpr std::size_t kMaxQueuedAtWithdrawal = 2 * platform::kListenBacklog;

// The most connections one look accepts: the rest wait for the next look,
// so that a flood of connections cannot keep one look accepting.
constexpr int kMaxAcceptsPerLook = 64;

// A shortage of descriptors is said again only after this long.
constexpr std::chrono::seconds kShortageNoteEvery{60};

std::int32_t clamp_ms(std::int64_t ms) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(ms, std::numeric_limits<std::int32_t>::min(), kMaxWaitMs));
}

// A deadline already past: a read or write then takes what it can at once
// and never waits.
platform::Deadline now_only() { return Clock::time_point::min(); }

void answer_with(PendingAnswer& answer, std::string_view text) {
  if (!answer.connection) return;
  platform::Socket connection = std::move(*answer.connection);
  answer.connection.reset();
  connection.set_deadline(Clock::now() + kAnswerWriteTime);
  ignore_result(write_all(connection, text));
  ignore_result(platform::shutdown_write(connection));
}

// An accepted connection and how far its request has come.
struct Connection {
  platform::Socket socket;
  RequestReader reader;
  Clock::time_point accepted;
  Clock::time_point until;  // the whole frame must be in by then
};

// What one look at a readable connection came to.
enum class Progress { waiting, complete, failed };

}  // namespace

void acknowledge(PendingAnswer& answer, Receipt receipt) {
  if (!answer.connection) return;
  answer_with(answer, kiv::acknowledgement(answer.token, answer.key, receipt));
}

void refuse(PendingAnswer& answer) { answer_with(answer, kRefusal); }

struct Endpoint::State {
  platform::TcpListener socket;
  std::string murl_id;
  std::string address;
  std::string token;
  fs::path murlery;
  fs::path info_file;
  std::uint32_t pid = 0;
  std::int32_t poll_ms = 0;
  bool closed = false;
  // Accepted connections still short of their frame, oldest first.
  std::vector<Connection> connections;
  // Frames read whole and not yet handed out, in the order they completed.
  std::deque<IncomingMessage> ready;
  // While the process has no descriptor left, the listening socket is not
  // looked at until this instant, so that a failing accept cannot spin.
  std::optional<Clock::time_point> accept_paused_until;
  Clock::duration accept_pause = Clock::duration::zero();
  std::optional<Clock::time_point> shortage_noted;
  std::optional<std::string> notice;
  // Connections whose request cannot be read, refused at the end of a look.
  std::vector<platform::Socket> failed;
  // Where a look reads, shared by every connection.
  std::string buffer = std::string(kMaxReadPerLook, '\0');
  // A registry connection held while the row is published, where open files
  // can still be removed by others: senders then always find the registry's
  // log and index in place, and none of them closes as the last connection
  // (which checkpoints and deletes both). Where an open file cannot be
  // removed (Windows), nothing is held; a lookup leaves both in place there.
  std::optional<SqliteConnection> registry_hold;

  State(platform::TcpListener listener, std::string id, std::string addr, std::string tok,
        fs::path murlery_dir, fs::path info, std::int32_t poll)
      : socket(std::move(listener)),
        murl_id(std::move(id)),
        address(std::move(addr)),
        token(std::move(tok)),
        murlery(std::move(murlery_dir)),
        info_file(std::move(info)),
        pid(platform::current_pid()),
        poll_ms(poll) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // An endpoint still open at its end withdraws as close does; nobody takes
  // the frames still queued, so their senders are refused and keep them. A
  // fatal failure met on the way (the clock) ends only the clean-up.
  ~State() {
    if (closed) return;
    try {
      for (IncomingMessage& m : withdraw(/*mark_busy=*/true)) refuse(m.answer);
    } catch (...) {  // NOLINT(bugprone-empty-catch): nobody is left to tell
    }
  }

  std::optional<IncomingMessage> accept(Clock::time_point deadline,
                                        const std::vector<platform::WaitHandle>& wake,
                                        bool& woken_seen);
  std::vector<IncomingMessage> withdraw(bool mark_busy);
  // One wait of at most until `until` (or until one of `also` is ready),
  // then one look at what it found; true when one of `also` ended it.
  bool look(Clock::time_point until, bool accepting,
            const std::vector<platform::WaitHandle>& also = {});
  void accept_waiting(Clock::time_point now);
  bool accept_one(Clock::time_point now);
  void note_shortage(Clock::time_point now, const IoError& error);
  Progress advance(Connection& connection);
  void hand_out(Connection& connection);
  void refuse_failed();
};

std::optional<IncomingMessage> Endpoint::State::accept(
    Clock::time_point deadline, const std::vector<platform::WaitHandle>& wake, bool& woken_seen) {
  // The wait ends at the deadline itself, not at the millisecond before it
  // (where the second of an alarm has not begun yet), or after poll_ms.
  const Clock::time_point now = Clock::now();
  const Clock::time_point wait_end =
      std::min(std::max(deadline, now), now + std::chrono::milliseconds(std::max(poll_ms, 0)));
  // At least one look, even at a deadline that has passed: what has arrived
  // is taken, nothing waits for more.
  do {
    const bool woken = ready.empty() && look(wait_end, /*accepting=*/true, wake);
    woken_seen = woken_seen || woken;
    if (!ready.empty()) {
      IncomingMessage message = std::move(ready.front());
      ready.pop_front();
      return message;
    }
    if (woken) return std::nullopt;
  } while (Clock::now() < wait_end);
  return std::nullopt;
}

bool Endpoint::State::look(Clock::time_point until, bool accepting,
                           const std::vector<platform::WaitHandle>& also) {
  Clock::time_point now = Clock::now();
  // A connection past its time is refused: a sender that was only slow then
  // keeps its message rather than waiting on.
  std::erase_if(connections, [&](Connection& c) {
    if (c.until > now) return false;
    PendingAnswer answer{std::move(c.socket), {}, token};
    refuse(answer);
    return true;
  });
  if (accept_paused_until && *accept_paused_until <= now) accept_paused_until.reset();
  // At the bound new connections wait in the backlog, unless the oldest
  // one has had its chance and can make room.
  const bool room = connections.size() < kMaxWaitingConnections ||
                    now - connections.front().accepted >= kMinWaitBeforeEviction;
  const bool listen = accepting && room && !accept_paused_until;
  Clock::time_point wake = until;
  std::vector<const platform::Socket*> set;
  set.reserve(connections.size());
  for (const Connection& c : connections) {
    wake = std::min(wake, c.until);
    set.push_back(&c.socket);
  }
  if (accepting && accept_paused_until) wake = std::min(wake, *accept_paused_until);
  if (accepting && !room)
    wake = std::min(wake, connections.front().accepted + kMinWaitBeforeEviction);
  const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  const platform::InputReady found = platform::wait_for_input(
      listen ? &socket : nullptr, set,
      static_cast<int>(std::clamp<std::int64_t>(timeout, 0, kMaxWaitMs)), also);
  std::vector<bool> done(connections.size(), false);
  for (const std::size_t at : found.connections) {
    Connection& c = connections[at];
    const Progress progress = advance(c);
    if (progress == Progress::complete) hand_out(c);
    if (progress == Progress::failed) failed.push_back(std::move(c.socket));
    done[at] = progress != Progress::waiting;
  }
  std::size_t at = 0;
  std::erase_if(connections, [&](const Connection&) { return done[at++]; });
  if (found.listener) accept_waiting(Clock::now());
  refuse_failed();
  return found.woken;
}

// Refused at the end of a look, after the frames it completed are queued:
// whoever sees a refusal knows that what it sent before was taken.
void Endpoint::State::refuse_failed() {
  for (platform::Socket& socket : failed) {
    PendingAnswer answer{std::move(socket), {}, token};
    refuse(answer);
  }
  failed.clear();
}

// Reads what the connection has sent, as far as its request goes, without
// waiting; gives an opening that asks for one its challenge.
Progress Endpoint::State::advance(Connection& c) {
  c.socket.set_deadline(now_only());
  std::size_t budget = kMaxReadPerLook;
  while (budget > 0) {
    if (c.reader.challenge_wanted()) {
      std::string challenge = random_hex_token();
      // The line fits any fresh connection's buffer: one that does not
      // take it at once is no sender of this system.
      if (!write_all(c.socket, challenge_line(challenge))) return Progress::failed;
      c.reader.challenge_given(std::move(challenge));
      continue;
    }
    const std::size_t want = std::min(c.reader.wanted(), budget);
    auto got = c.socket.read(buffer.data(), want);
    if (!got)
      return got.error().kind == IoErrorKind::timed_out ? Progress::waiting : Progress::failed;
    if (*got == 0) {
      c.reader.end_of_stream();
      return Progress::failed;
    }
    c.reader.take(buffer.data(), *got);
    budget -= *got;
    if (c.reader.error()) return Progress::failed;
    if (c.reader.complete()) return Progress::complete;
  }
  return Progress::waiting;
}

void Endpoint::State::hand_out(Connection& c) {
  Request request = c.reader.request();
  AnswerKey key = answer_key(request);
  const bool proven = proves_sender(request, token, key);
  PendingAnswer answer{std::move(c.socket), std::move(key), token};
  std::optional<std::string> message_id;
  if (proven) message_id = std::move(request.message_id);
  ready.push_back(IncomingMessage{std::move(request.payload), std::move(answer), proven,
                                  std::move(message_id)});
}

void Endpoint::State::accept_waiting(Clock::time_point now) {
  for (int taken = 0; taken < kMaxAcceptsPerLook; ++taken) {
    if (connections.size() >= kMaxWaitingConnections) {
      if (now - connections.front().accepted < kMinWaitBeforeEviction) return;
      PendingAnswer oldest{std::move(connections.front().socket), {}, token};
      refuse(oldest);
      connections.erase(connections.begin());
    }
    if (!accept_one(now)) return;
  }
}

// A sender writes right after connecting, so what it sent is often there
// already: it is read at once rather than a wait later.
bool Endpoint::State::accept_one(Clock::time_point now) {
  auto connection = platform::accept_connection(socket);
  if (!connection) {
    if (connection.error().kind == IoErrorKind::no_descriptors)
      note_shortage(now, connection.error());
    return false;
  }
  accept_pause = Clock::duration::zero();
  Connection c{std::move(connection).value(), RequestReader{}, now, now + kFrameReadLimit};
  const Progress progress = advance(c);
  if (progress == Progress::complete) {
    hand_out(c);
  } else if (progress == Progress::failed) {
    failed.push_back(std::move(c.socket));
  } else {
    connections.push_back(std::move(c));
  }
  return true;
}

// The waiting connection stays in the backlog; looking at the socket again
// at once would only fail again, so it rests for a pause that grows while
// the shortage lasts. Connections already accepted are served meanwhile, and
// each one that ends gives a descriptor back.
void Endpoint::State::note_shortage(Clock::time_point now, const IoError& error) {
  const Clock::duration first = kFirstAcceptPause;
  const Clock::duration longest = kLongestAcceptPause;
  accept_pause =
      accept_pause == Clock::duration::zero() ? first : std::min(2 * accept_pause, longest);
  accept_paused_until = now + accept_pause;
  if (shortage_noted && now - *shortage_noted < kShortageNoteEvery) return;
  shortage_noted = now;
  notice = "No file descriptor left to accept connections of " + murl_id + " (" + error.message +
           "); accepting pauses and resumes as descriptors come free";
}

// The registry row goes first, so that no new sender finds the socket; what
// senders already queued on it is read for the caller, who stores it for
// the next start rather than letting it be reset with the socket. closed is
// set first, so that a failure part way is not repeated at destruction.
std::vector<IncomingMessage> Endpoint::State::withdraw(bool mark_busy) {
  closed = true;
  ignore_result(remove_agent_if_owned(murl_id, pid, address, murlery));
  registry_hold.reset();
  const Clock::time_point start = Clock::now();
  accept_paused_until.reset();
  for (std::size_t taken = 0; taken < kMaxQueuedAtWithdrawal; ++taken) {
    if (connections.size() >= kMaxWaitingConnections || !accept_one(start)) break;
  }
  refuse_failed();
  // Every connection gets one shared bound for its frame, not one each.
  const Clock::time_point until = start + kWithdrawalReadTime;
  while (!connections.empty() && Clock::now() < until) look(until, /*accepting=*/false);
  for (Connection& c : connections) {
    PendingAnswer answer{std::move(c.socket), {}, token};
    refuse(answer);
  }
  connections.clear();
  std::vector<IncomingMessage> queued(std::make_move_iterator(ready.begin()),
                                      std::make_move_iterator(ready.end()));
  ready.clear();
  if (mark_busy) mark_perch_busy_if_owned(info_file, pid);
  return queued;
}

Endpoint::Endpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

const std::string& Endpoint::murl_id() const { return state_->murl_id; }
const std::string& Endpoint::address() const { return state_->address; }
std::int32_t Endpoint::poll_ms() const { return state_->poll_ms; }
const std::string& Endpoint::token() const { return state_->token; }
bool Endpoint::closed() const { return !state_ || state_->closed; }

Result<Endpoint, std::string> Endpoint::bind(std::string_view murl_id,
                                             std::chrono::milliseconds poll_interval,
                                             std::string_view peers) {
  fs::path murlery = murlery_dir();
  fs::path info_file = info_path(murl_id);
  auto socket = platform::listen_loopback();
  if (!socket) return Err("Failed to bind TCP listener: " + socket.error().message);
  auto address = platform::local_address(*socket);
  if (!address) return Err("Failed to get local address: " + address.error().message);
  std::string token = random_hex_token();
  if (auto registered = register_agent(murl_id, *address, token, peers, kOpeningChallenge, murlery);
      !registered) {
    return Err("Failed to register address: " + to_string(registered.error()));
  }
  auto state = std::make_unique<State>(
      std::move(socket).value(), std::string(murl_id), std::move(address).value(), std::move(token),
      std::move(murlery), std::move(info_file), clamp_ms(poll_interval.count()));
  if (platform::open_files_can_be_removed()) {
    // Nothing depends on it: a registry that cannot be held is opened by
    // each sender as before.
    if (auto held = open_registry(state->murlery)) state->registry_hold.emplace(std::move(*held));
  }
  return Endpoint(std::move(state));
}

std::optional<IncomingMessage> Endpoint::accept(Clock::time_point deadline,
                                                const std::vector<platform::WaitHandle>& wake,
                                                bool* woken) {
  bool seen = false;
  auto message = state_->accept(deadline, wake, seen);
  if (woken) *woken = seen;
  return message;
}

std::vector<IncomingMessage> Endpoint::close() {
  if (state_->closed) return {};
  return state_->withdraw(/*mark_busy=*/true);
}

std::vector<IncomingMessage> Endpoint::unregister() {
  if (state_->closed) return {};
  return state_->withdraw(/*mark_busy=*/false);
}

void Endpoint::abandon() { state_->closed = true; }

std::optional<std::string> Endpoint::take_notice() {
  return std::exchange(state_->notice, std::nullopt);
}

Result<Endpoint, std::string> bind_endpoint(std::string_view murl_id,
                                            std::chrono::milliseconds poll_interval,
                                            std::string_view peers) {
  return Endpoint::bind(murl_id, poll_interval, peers);
}

std::optional<std::string> accept_message(Endpoint& endpoint, Clock::time_point deadline) {
  auto incoming = endpoint.accept(deadline);
  if (!incoming) return std::nullopt;
  acknowledge(incoming->answer);
  return std::move(incoming->payload);
}

}  // namespace kiv
