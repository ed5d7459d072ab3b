#include "common/delivery.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/listener.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/net_test_support.h"
#include "platform/process.h"

namespace kiv {
namespace {
using namespace testing;
using namespace std::string_literals;
using Rows = std::vector<std::pair<std::string, std::string>>;

const std::uint32_t kDeadPid = testing::kNeverRunningPid;

class DeliveryTest : public testing::HomeTest {
 protected:
  const fs::path murlery = murlery_dir();
  const std::uint32_t me = platform::current_pid();

  // A row as any registering process could have left it.
  void put_row(const std::string& id, const std::string& address, std::uint32_t pid) const {
    auto conn = open_registry(murlery);
    ASSERT_TRUE(conn) << to_string(conn.error());
    auto stmt = SqliteStatement::prepare(
        *conn,
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, id) && stmt->bind(2, address) &&
                stmt->bind(3, static_cast<std::int64_t>(pid)) && stmt->run());
  }

  Rows spooled(const std::string& id) const {
    auto rows = peek_undelivered(id, murlery);
    if (!rows) throw std::runtime_error(to_string(rows.error()));
    Rows out;
    for (const auto& row : *rows) out.emplace_back(row.from_id, row.body);
    return out;
  }

  static Endpoint bind(const std::string& id) {
    auto endpoint = bind_endpoint(id, 10s);
    if (!endpoint) throw std::runtime_error(endpoint.error());
    return std::move(endpoint).value();
  }

  // An address on 127.0.0.1 where nothing listens any more.
  static std::string closed_address() {
    auto listener = platform::listen_loopback();
    if (!listener) throw std::runtime_error(to_string(listener.error()));
    auto address = platform::local_address(*listener);
    if (!address) throw std::runtime_error(to_string(address.error()));
    return std::move(address).value();
  }
};

// Catches: a lost message, a dropped sender, a missing .has-messages marker.
TEST_F(DeliveryTest, WithoutARowTheMessageIsSpooled) {
  auto outcome = try_deliver_message("bob", "alice", "hi\nthere");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, DeliveryOutcome::spooled);
  EXPECT_EQ(spooled("bob"), (Rows{{"alice", "hi\nthere"}}));
  EXPECT_TRUE(entry_exists(perch_dir("bob") / kHasMessagesName));
}

// Catches: a live listener's row removed, a dead one's row kept, an IPv6
// address not parsed (its row is then never tried nor removed), and a row
// removed for an address that was never tried.
TEST_F(DeliveryTest, AnUnreachableRowGoesOnlyWhenItsProcessIsGone) {
  const std::string port = closed_address().substr(std::string("127.0.0.1:").size());
  struct Case {
    const char* id;
    std::string address;
    std::uint32_t pid;
    bool row_kept;
  };
  const std::vector<Case> cases = {
      {"dead", "127.0.0.1:" + port, kDeadPid, false},
      {"alive", "127.0.0.1:" + port, me, true},
      {"dead-ipv6", "[::1]:" + port, kDeadPid, false},
      {"unparsable", "localhost:" + port, me, true},
      // A dead process's row goes before anything is tried.
      {"unparsable-dead", "localhost:" + port, kDeadPid, false},
  };
  for (const auto& c : cases) {
    put_row(c.id, c.address, c.pid);
    auto outcome = try_deliver_message(c.id, "alice", "hi");
    ASSERT_TRUE(outcome) << c.id << ": " << outcome.error();
    EXPECT_EQ(*outcome, DeliveryOutcome::spooled) << c.id;
    EXPECT_EQ(spooled(c.id), (Rows{{"alice", "hi"}})) << c.id;
    EXPECT_EQ(found(lookup_agent_address(c.id, murlery)).has_value(), c.row_kept) << c.id;
  }
}

// Catches: a frame without or with a wrong header, a message both sent and
// spooled, a message sent twice.
TEST_F(DeliveryTest, ALiveEndpointReceivesTheFrameOnce) {
  struct Case {
    const char* from_id;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"alice", "__REPLY_TO__:alice\ntwo\nlines\n"},
      {"", "two\nlines\n"},
  };
  for (const auto& c : cases) {
    Endpoint endpoint = bind("bob");
    // The sender waits for the answer that the endpoint gives once it has
    // the message.
    auto sent = std::async(std::launch::async,
                           [&] { return try_deliver_message("bob", c.from_id, "two\nlines"); });
    EXPECT_EQ(accept_message(endpoint, Clock::now() + 5s), c.payload) << c.from_id;
    auto outcome = sent.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, DeliveryOutcome::direct);
    EXPECT_EQ(accept_message(endpoint, Clock::now() - 1s), std::nullopt) << c.from_id;
    EXPECT_EQ(spooled("bob"), Rows{}) << c.from_id;
    endpoint.unregister();
  }
}

// What a stand-in listener does with the one connection it takes.
enum class Peer {
  acknowledge,        // the right code over the sender's nonce
  wrong_token,        // a code made with another token
  plain_ack,          // the acknowledgement of a frame without a nonce
  refuse,             // the refusal
  close_after_frame,  // reads the whole frame, closes without a word
  reset,              // reads a little, closes with the rest unread
  silent,             // reads the frame and says nothing until the sender gives up
  reflect_proof,      // answers with the sender's own proof as the code
};

// A process at a registered address: takes one connection, reads what the
// sender wrote and answers as told. What it read is kept for the test.
class StandIn {
 public:
  StandIn(std::string token, Peer peer) : token_(std::move(token)), peer_(peer) {
    auto listener = platform::listen_loopback();
    if (!listener) throw std::runtime_error(to_string(listener.error()));
    auto address = platform::local_address(*listener);
    if (!address) throw std::runtime_error(to_string(address.error()));
    address_ = std::move(address).value();
    thread_ =
        std::thread([this, socket = std::move(listener).value()]() mutable { serve(socket); });
  }
  ~StandIn() { join(); }

  /// Waits until it has served its connection.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  const std::string& address() const { return address_; }
  /// The request it read; valid once the sender has returned.
  const Result<Request, IoError>& request() const { return request_; }

 private:
  void serve(platform::TcpListener& socket) {
    if (!testing::wait_readable(socket, 8000)) return;
    auto connection = platform::accept_connection(socket);
    if (!connection) return;
    connection->set_deadline(Clock::now() + 8s);
    if (peer_ == Peer::reset) {
      char some[2];
      (void)read_exact(*connection, some, sizeof some);
      request_ = Err(IoError{IoErrorKind::other, "not read"});
      return;  // closing with unread bytes resets the connection
    }
    request_ = read_request(*connection, random_hex_token());
    const AnswerKey key = request_ ? answer_key(*request_) : AnswerKey{};
    std::string answer;
    if (peer_ == Peer::acknowledge) answer = acknowledgement(token_, key);
    if (peer_ == Peer::wrong_token) answer = acknowledgement(token_ + "x", key);
    if (peer_ == Peer::plain_ack) answer = acknowledgement(token_, AnswerKey{});
    if (peer_ == Peer::reflect_proof && request_ && request_->proof) {
      answer = "ACK stored " + *request_->proof + "\n";
    }
    if (peer_ == Peer::refuse) answer = std::string(kRefusal);
    if (peer_ == Peer::silent) {
      // Holds the connection open until the sender has given up and closed.
      char byte;
      (void)connection->read(&byte, 1);
      return;
    }
    if (!answer.empty()) (void)write_all(*connection, answer);
  }

  std::string token_;
  Peer peer_;
  std::string address_;
  Result<Request, IoError> request_ = Err(IoError{IoErrorKind::other, "no connection"});
  std::thread thread_;
};

// What a registry row says of its listener.
enum class Row {
  no_token,   // a listener that answers nothing
  token,      // one that answers, and reads the proof over the nonce alone
  challenge,  // one that gives each connection a challenge
};

// Catches: a message counted as delivered on an answer that does not prove
// the registered listener has it (no answer from a listener that gives
// answers, a forged or replayed code, the sender's own proof sent back, a
// refusal, a reset, a stall), a message spooled although a listener of an
// older kind took it, an opening a listener of the row's kind would not
// understand, and a message id that does not travel in the challenge
// opening.
TEST_F(DeliveryTest, OnlyTheRegisteredListenersAnswerCountsAsDelivery) {
  struct Case {
    const char* name;
    Row row;
    Peer peer;
    DeliveryOutcome outcome;
  };
  using enum Peer;
  constexpr auto direct = DeliveryOutcome::direct;
  constexpr auto to_spool = DeliveryOutcome::spooled;
  const std::vector<Case> cases = {
      {"acknowledged", Row::challenge, acknowledge, direct},
      {"wrong code", Row::challenge, wrong_token, to_spool},
      {"own proof sent back", Row::challenge, reflect_proof, to_spool},
      {"code without nonce", Row::challenge, plain_ack, to_spool},
      {"refused", Row::challenge, refuse, to_spool},
      {"closed without answer", Row::challenge, close_after_frame, to_spool},
      {"reset", Row::challenge, reset, to_spool},
      {"silent", Row::challenge, silent, to_spool},
      {"earlier listener acknowledges", Row::token, acknowledge, direct},
      {"earlier listener, wrong code", Row::token, wrong_token, to_spool},
      {"earlier listener closes", Row::token, close_after_frame, to_spool},
      {"oldest listener closes", Row::no_token, close_after_frame, direct},
      {"oldest listener resets", Row::no_token, reset, to_spool},
      {"oldest listener refuses", Row::no_token, refuse, to_spool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("bob-") + std::to_string(&c - cases.data());
    const std::string token = random_hex_token();
    StandIn peer(token, c.peer);
    ASSERT_TRUE(register_agent(id, peer.address(), c.row == Row::no_token ? "" : token, kPeersOpen,
                               c.row == Row::challenge ? kOpeningChallenge : "", murlery));
    const auto began = Clock::now();
    auto outcome = try_deliver_message(id, "alice", "hi", "m-1");
    const auto took = Clock::now() - began;
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(spooled(id), c.outcome == to_spool ? (Rows{{"alice", "hi"}}) : Rows{});
    // A sender never waits for an answer past its bound.
    EXPECT_LT(took, kDeliveryConnectTimeout + 2 * kDeliveryWriteTimeout + kDeliveryAnswerTimeout);
    if (c.peer != reset) {
      ASSERT_TRUE(peer.request()) << to_string(peer.request().error());
      EXPECT_EQ(peer.request()->payload, "__REPLY_TO__:alice\nhi\n");
      const Opening expected = c.row == Row::challenge ? Opening::challenge
                               : c.row == Row::token   ? Opening::proven
                                                       : Opening::plain;
      EXPECT_EQ(peer.request()->opening, expected);
      EXPECT_EQ(peer.request()->message_id,
                c.row == Row::challenge ? std::optional<std::string>("m-1") : std::nullopt);
      EXPECT_EQ(proves_sender(*peer.request(), token), c.row == Row::challenge);
    }
  }
}

// Catches: a frame sent to whatever process bound a dead listener's port,
// and the dead listener's row kept.
TEST_F(DeliveryTest, ADeadListenersPortIsNeverTried) {
  StandIn stranger("", Peer::close_after_frame);
  put_row("bob", stranger.address(), kDeadPid);
  auto outcome = try_deliver_message("bob", "alice", "secret");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, DeliveryOutcome::spooled);
  EXPECT_EQ(spooled("bob"), (Rows{{"alice", "secret"}}));
  EXPECT_EQ(found(lookup_agent_address("bob", murlery)), std::nullopt);
  // Let the stranger's wait end: one connection that carries nothing.
  (void)platform::connect_with_timeout(stranger.address(), 2s);
  stranger.join();
  EXPECT_FALSE(stranger.request()) << "the stranger received " << stranger.request()->payload;
}

// Catches: a stranger on the port of a live listener's row (its pid reused,
// say) counted as the recipient because it closes as an older listener does.
TEST_F(DeliveryTest, AStrangerOnARegisteredPortIsNoRecipient) {
  StandIn stranger("", Peer::close_after_frame);
  ASSERT_TRUE(register_agent("bob", stranger.address(), random_hex_token(), murlery));
  auto outcome = try_deliver_message("bob", "alice", "secret");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, DeliveryOutcome::spooled);
  EXPECT_EQ(spooled("bob"), (Rows{{"alice", "secret"}}));
}

// Catches: a message that no frame can carry being lost or cut, and a row
// removed although its listener answered. The spool keeps text only, so bad
// bytes arrive as U+FFFD.
TEST_F(DeliveryTest, ABodyNoFrameCanCarryIsSpooled) {
  struct Case {
    std::string body;
    std::string stored;
  };
  const std::string oversized(kMaxFrameBytes + 1, 'x');
  const std::vector<Case> cases = {
      {oversized, oversized},
      {"bad \xc3\x28 byte"s, "bad \xef\xbf\xbd( byte"s},
  };
  for (const auto& c : cases) {
    Endpoint endpoint = bind("bob");
    auto outcome = try_deliver_message("bob", "alice", c.body);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, DeliveryOutcome::spooled);
    EXPECT_EQ(accept_message(endpoint, Clock::now() + 1s), std::nullopt);
    EXPECT_EQ(found(lookup_agent_address("bob", murlery)), endpoint.address());
    auto rows = drain_messages_timed("bob", murlery);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().from_id, "alice");
    EXPECT_TRUE(rows->front().body == c.stored) << rows->front().body.size() << " bytes";
    endpoint.unregister();
  }
}

// Catches: a lost message reported as spooled, and deliver_message letting
// the failure out.
TEST_F(DeliveryTest, ASpoolThatCannotBeWrittenIsReported) {
  ASSERT_FALSE(platform::write_private_file(perch_dir("bob"), "not a perch", false));
  auto outcome = try_deliver_message("bob", "alice", "hi");
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().empty());
  EXPECT_NO_THROW(deliver_message("bob", "alice", "hi"));
}

}  // namespace
}  // namespace kiv
