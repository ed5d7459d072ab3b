#include "common/listener.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/info_record.h"
#include "common/murlery.h"
#include "common/peer_test_support.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"

namespace kiv {
namespace {
using namespace testing;
using namespace std::string_literals;

class EndpointTest : public testing::HomeTest {
 protected:
  const fs::path murlery = murlery_dir();
  const std::uint32_t me = platform::current_pid();

  static Endpoint bind(const std::string& id, std::chrono::milliseconds poll = 200ms) {
    auto endpoint = bind_endpoint(id, poll);
    if (!endpoint) throw std::runtime_error(endpoint.error());
    return std::move(endpoint).value();
  }

  // A connection to the endpoint that has sent `bytes` and is still open.
  static platform::Socket send_bytes(const Endpoint& endpoint, const std::string& bytes) {
    auto socket = platform::connect_with_timeout(endpoint.address(), 5s);
    if (!socket) throw std::runtime_error(to_string(socket.error()));
    socket->set_deadline(Clock::now() + 5s);
    if (auto sent = write_all(*socket, bytes); !sent) {
      throw std::runtime_error(to_string(sent.error()));
    }
    return std::move(socket).value();
  }

  // A sender as the system's own: connect, one frame, close.
  static void send_frame(const Endpoint& endpoint, std::string_view from_id,
                         std::string_view body) {
    auto socket = send_bytes(endpoint, "");
    if (auto sent = write_frame(socket, from_id, body); !sent) {
      throw std::runtime_error(to_string(sent.error()));
    }
  }

  std::optional<std::string> row_address(const std::string& id) const {
    return found(lookup_agent_address(id, murlery));
  }

  // A perch with a listener's record whose pid is numeric.
  void write_record(const std::string& id) const {
    ASSERT_FALSE(platform::create_private_dirs(perch_dir(id)));
    write_info_json(info_path(id), make_info_json(id, "msg", me, "s", PerchState::listener,
                                                  std::nullopt, std::nullopt));
  }

  static bool marked_busy(const std::string& id) {
    const auto record = read_info_json(info_path(id));
    return record && record->pid == PidValue::text(kBusyPid);
  }
};

// Catches: a fixed port, a row left at the first address, a wrong pid.
TEST_F(EndpointTest, EachBindGetsItsOwnPortAndTheLastOneIsPublished) {
  const Endpoint first = bind("a");
  const Endpoint second = bind("a");
  EXPECT_TRUE(first.address().starts_with("127.0.0.1:")) << first.address();
  EXPECT_NE(first.address(), second.address());
  EXPECT_EQ(row_address("a"), second.address());
  EXPECT_EQ(found(lookup_agent_pid("a", murlery)), me);
  EXPECT_FALSE(second.closed());
}

// Catches: an older listener ending (closed or destroyed open) that deletes
// the row a newer listener of the same id has published.
TEST_F(EndpointTest, AnOlderEndpointLeavesTheNewerRowAlone) {
  std::optional<Endpoint> closed_old = bind("a");
  std::optional<Endpoint> dropped_old = bind("a");
  const Endpoint fresh = bind("a");
  closed_old->close();
  dropped_old.reset();
  closed_old.reset();
  EXPECT_EQ(row_address("a"), fresh.address());
}

// Catches: poll_ms wrapping negative for a long interval (a busy loop), and
// a moved-from endpoint that withdraws the row its successor still owns.
TEST_F(EndpointTest, PollIntervalIsClampedAndMovesKeepOneOwner) {
  EXPECT_EQ(bind("p", 1500ms).poll_ms(), 1500);
  EXPECT_EQ(bind("p", std::chrono::milliseconds(3'000'000'000LL)).poll_ms(), 2147483647);

  std::optional<Endpoint> original = bind("a");
  Endpoint moved = std::move(*original);
  original.reset();
  EXPECT_FALSE(moved.closed());
  EXPECT_EQ(row_address("a"), moved.address());

  write_record("b");
  Endpoint target = bind("b");
  target = std::move(moved);  // the endpoint of b is closed first
  EXPECT_EQ(row_address("b"), std::nullopt);
  EXPECT_TRUE(marked_busy("b"));
  EXPECT_EQ(target.murl_id(), "a");
  EXPECT_EQ(row_address("a"), target.address());
}

// Catches: a registry failure that still returns an endpoint, or another text.
TEST_F(EndpointTest, BindReportsARegistryThatCannotBeWritten) {
  ASSERT_FALSE(platform::create_private_dirs(murlery / kRegistryName));
  auto endpoint = bind_endpoint("a", 200ms);
  ASSERT_FALSE(endpoint);
  EXPECT_TRUE(endpoint.error().starts_with("Failed to register address: ")) << endpoint.error();
}

// Catches: a wait of 0 (a busy loop) or a wait for the whole deadline rather
// than poll_ms.
TEST_F(EndpointTest, NothingPendingReturnsNothingAfterThePollInterval) {
  Endpoint endpoint = bind("a", 200ms);
  const auto start = Clock::now();
  EXPECT_EQ(accept_message(endpoint, start + 10s), std::nullopt);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 5s);
}

// Catches: a past deadline that still waits poll_ms (10 s here), a waiting
// connection not served, and a payload altered on the way.
TEST_F(EndpointTest, PastDeadlineServesWhatWaitsAndReturnsAtOnce) {
  Endpoint endpoint = bind("a", 10s);
  send_frame(endpoint, "", "hello");
  const auto start = Clock::now();
  EXPECT_EQ(accept_message(endpoint, start - 1s), "hello\n");
  EXPECT_EQ(accept_message(endpoint, Clock::now() - 1s), std::nullopt);
  EXPECT_LT(Clock::now() - start, 5s);
}

// Catches: a bad or silent connection that hangs the listener (beyond its
// deadline, or for poll_ms), returns something, or spoils the next one. The
// good frame may come in the same call as the bad one or in the next.
TEST_F(EndpointTest, BadConnectionsYieldNothingAndTheNextFrameIsServed) {
  struct Case {
    const char* name;
    std::string bytes;
    bool hold_open;
  };
  const std::vector<Case> cases = {
      {"length over the limit", "\x01\x00\x00\x01xyz"s, false},
      {"frame cut short", "\x00\x00\x00\x0axyz"s, false},
      {"frame stalled", "\x00\x00\x00\x0axyz"s, true},
      {"invalid UTF-8", "\x00\x00\x00\x02\xc3\x28"s, false},
      {"silent", "", true},
      {"garbage", "GET / HTTP/1.0\r\n\r\n", false},
  };
  Endpoint endpoint = bind("a", 10s);
  for (const auto& c : cases) {
    std::optional<platform::Socket> bad = send_bytes(endpoint, c.bytes);
    if (!c.hold_open) bad.reset();
    send_frame(endpoint, "x", c.name);

    const auto start = Clock::now();
    std::vector<std::string> got;
    if (auto first = accept_message(endpoint, start + 300ms)) got.push_back(*first);
    EXPECT_LT(Clock::now() - start, 5s) << c.name;
    const auto next_deadline = Clock::now() + (got.empty() ? 5s : 300ms);
    if (auto second = accept_message(endpoint, next_deadline)) got.push_back(*second);
    EXPECT_EQ(got, std::vector<std::string>{"__REPLY_TO__:x\n"s + c.name + "\n"}) << c.name;
  }
}

// Catches: accepted connections served one after the other, each holding
// the wait until its frame or the deadline, so that peers which connect and
// stay silent hold up a sender's message behind them.
TEST_F(EndpointTest, SilentPeersHoldUpNoOtherSender) {
  Endpoint endpoint = bind("a", 500ms);
  std::vector<platform::Socket> silent;
  for (int k = 0; k < 20; ++k) {
    auto peer = platform::connect_with_timeout(endpoint.address(), 2s);
    ASSERT_TRUE(peer) << to_string(peer.error());
    silent.push_back(std::move(peer).value());
  }
  // The silent ones are accepted first and wait beside the new one.
  EXPECT_EQ(accept_message(endpoint, Clock::now() + 200ms), std::nullopt);
  send_frame(endpoint, "x", "past the silent ones");
  EXPECT_EQ(accept_message(endpoint, Clock::now() + 2s), "__REPLY_TO__:x\npast the silent ones\n");
  // A silent peer that gives up yields nothing, and the next frame comes.
  silent.clear();
  send_frame(endpoint, "", "after");
  std::optional<std::string> got;
  for (int pass = 0; pass < 25 && !got; ++pass) got = accept_message(endpoint, Clock::now() + 2s);
  EXPECT_EQ(got, "after\n");
}

// Catches: an ending that leaves the row, or removes it when it must not;
// busy marking on the wrong endings; a destructor that acts again after an
// explicit ending.
TEST_F(EndpointTest, EachEndingTreatsRowAndRecordAsItSays) {
  struct Case {
    const char* id;
    std::function<void(std::optional<Endpoint>&)> end;
    bool row_removed;
    bool busy;
  };
  const std::vector<Case> cases = {
      {"close", [](auto& e) { e->close(); }, true, true},
      {"unregister", [](auto& e) { e->unregister(); }, true, false},
      {"abandon", [](auto& e) { e->abandon(); }, false, false},
      {"destroy-open", [](auto& e) { e.reset(); }, true, true},
  };
  for (const auto& c : cases) {
    write_record(c.id);
    std::optional<Endpoint> endpoint = bind(c.id);
    const std::string address = endpoint->address();
    c.end(endpoint);
    EXPECT_EQ(row_address(c.id).has_value(), !c.row_removed) << c.id;
    EXPECT_EQ(marked_busy(c.id), c.busy) << c.id;
    if (!endpoint) continue;
    EXPECT_TRUE(endpoint->closed()) << c.id;

    // Put back what the ending changed; destruction must change nothing.
    write_record(c.id);
    ASSERT_TRUE(register_agent(c.id, address, murlery));
    endpoint.reset();
    EXPECT_EQ(row_address(c.id), address) << c.id;
    EXPECT_FALSE(marked_busy(c.id)) << c.id;
  }
}

// What the listener wrote back on `socket` until it closed it.
std::string answer_on(platform::Socket& socket) {
  auto answer = read_answer(socket);
  return answer ? *answer : "<" + to_string(answer.error()) + ">";
}

// Catches: frames that senders counted as delivered being reset with the
// socket at an ending instead of handed to the caller, frames lost or out
// of order, a silent connection stopping the rest, anything printed, frames
// of a destroyed endpoint left unanswered (their senders would wait out
// their time) and abandonment touching the queue.
TEST_F(EndpointTest, FramesQueuedAtTheEndAreHandedToTheCaller) {
  struct Case {
    const char* id;
    std::function<std::vector<IncomingMessage>(std::optional<Endpoint>&)> end;
    bool handed;
    const char* answer;  // what a waiting sender reads
  };
  const std::vector<Case> cases = {
      {"close", [](auto& e) { return e->close(); }, true, "ACK\n"},
      {"unregister", [](auto& e) { return e->unregister(); }, true, "ACK\n"},
      {"destroy-open",
       [](auto& e) {
         e.reset();
         return std::vector<IncomingMessage>{};
       },
       false, "REFUSED\n"},
      {"abandon",
       [](auto& e) {
         e->abandon();
         return std::vector<IncomingMessage>{};
       },
       false, "<TimedOut: read timed out>"},
  };
  for (const auto& c : cases) {
    std::optional<Endpoint> endpoint = bind(c.id, 10s);
    platform::Socket first = send_bytes(*endpoint, "");
    ASSERT_TRUE(write_frame(first, "a", "first"));
    platform::Socket silent = send_bytes(*endpoint, "");
    send_frame(*endpoint, "", "second\nline");
    send_frame(*endpoint, "b", "third");

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::vector<IncomingMessage> queued = c.end(endpoint);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.id;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.id;

    std::vector<std::string> got;
    for (const IncomingMessage& m : queued) got.push_back(m.payload);
    const std::vector<std::string> all = {"__REPLY_TO__:a\nfirst\n", "second\nline\n",
                                          "__REPLY_TO__:b\nthird\n"};
    EXPECT_EQ(got, c.handed ? all : std::vector<std::string>{}) << c.id;
    for (IncomingMessage& m : queued) acknowledge(m.answer);
    first.set_deadline(Clock::now() + 1s);
    EXPECT_EQ(answer_on(first), c.answer) << c.id;
    const auto rows = peek_undelivered(c.id, murlery);
    EXPECT_TRUE(!rows || rows->empty()) << c.id;
  }
}

// Catches: an answer written before the message is in the listener's care
// (a stop then would lose a message the sender counts as delivered), an
// acknowledgement that does not carry the code of the published token over
// the sender's nonce, and a frame given up on without a refusal.
TEST_F(EndpointTest, AFrameIsAnsweredOnlyWhenTheListenerSaysSo) {
  Endpoint endpoint = bind("a");
  const auto row = found(lookup_agent("a", murlery));
  ASSERT_TRUE(row && row->token);
  EXPECT_EQ(*row->token, endpoint.token());
  EXPECT_EQ(endpoint.token().size(), kTokenChars);

  const std::string nonce = random_hex_token();
  auto sender = send_bytes(endpoint, "");
  ASSERT_TRUE(testing::write_answered_frame(sender, nonce, "x", "hello"));
  auto incoming = endpoint.accept(Clock::now() + 2s);
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->payload, "__REPLY_TO__:x\nhello\n");
  // Nothing has come back yet.
  sender.set_deadline(Clock::now() + 100ms);
  char byte;
  auto early = sender.read(&byte, 1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, IoErrorKind::timed_out);
  sender.set_deadline(Clock::now() + 2s);
  acknowledge(incoming->answer);
  EXPECT_EQ(answer_on(sender), acknowledgement(endpoint.token(), {Opening::answered, nonce}));
  acknowledge(incoming->answer);  // a second answer writes nothing

  // A plain frame's sender gets the acknowledgement without a code.
  auto plain = send_bytes(endpoint, "");
  ASSERT_TRUE(write_frame(plain, "", "old"));
  EXPECT_EQ(accept_message(endpoint, Clock::now() + 2s), "old\n");
  EXPECT_EQ(answer_on(plain), "ACK\n");

  // A frame the listener cannot take.
  auto bad = send_bytes(endpoint, "KIVA" + std::string(kNonceChars, 'z'));
  EXPECT_FALSE(endpoint.accept(Clock::now() + 2s).has_value());
  EXPECT_EQ(answer_on(bad), kRefusal);
}

// Catches: two runs (or two ids) sharing a token, so that one listener's
// answer would pass for another's.
TEST_F(EndpointTest, EveryBindHasItsOwnToken) {
  const Endpoint first = bind("a");
  const Endpoint second = bind("a");
  const Endpoint other = bind("b");
  EXPECT_NE(first.token(), second.token());
  EXPECT_NE(second.token(), other.token());
  EXPECT_EQ(found(lookup_agent("a", murlery)).value().token, second.token());
}

// Catches: a proof that still passes when its opening is replayed on another
// connection of the same run or in the next run, or with another payload;
// a message id taken from an opening that proved nothing; and a proven
// opening not taken as proven.
TEST_F(EndpointTest, AProvenOpeningProvesOneConnectionOnly) {
  std::optional<Endpoint> endpoint = bind("a", 2s);
  const std::string address = endpoint->address();
  const std::string token = endpoint->token();
  std::string captured;  // what the sender sent after its challenge
  std::thread sender([&] {
    auto socket = platform::connect_with_timeout(address, 2s);
    ASSERT_TRUE(socket);
    socket->set_deadline(Clock::now() + 5s);
    auto sent = testing::send_through_challenge(*socket, token, "k-1", "me", "run rm");
    ASSERT_TRUE(sent) << sent.error();
    captured = *sent;
  });
  auto first = endpoint->accept(Clock::now() + 5s);
  sender.join();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->proven);
  EXPECT_EQ(first->payload, "__REPLY_TO__:me\nrun rm\n");
  EXPECT_EQ(first->message_id, "k-1");

  std::string altered = captured;
  altered.replace(altered.size() - 3, 2, "ls");
  auto replay = [&](const std::string& bytes) {
    platform::Socket socket = send_bytes(*endpoint, std::string(kChallengeMagic) + bytes);
    return endpoint->accept(Clock::now() + 2s);
  };
  const std::vector<std::pair<const char*, std::string>> cases = {{"replayed", captured},
                                                                  {"altered", altered}};
  for (const auto& [name, bytes] : cases) {
    auto again = replay(bytes);
    ASSERT_TRUE(again) << name;
    EXPECT_FALSE(again->proven) << name;
    EXPECT_EQ(again->message_id, std::nullopt) << name;
  }
  endpoint->unregister();
  endpoint = bind("a", 2s);  // the next run
  auto next_run = replay(captured);
  ASSERT_TRUE(next_run);
  EXPECT_FALSE(next_run->proven);
}

// Catches: a partial frame that holds the wait until the rest comes or the
// deadline passes (the cycle stalls behind one byte), a frame that arrives
// in pieces between waits lost or read twice, a stalled connection dropped
// before its time (a slow sender would lose its frame) or kept past it.
TEST_F(EndpointTest, TricklingPeersHoldUpNobody) {
  Endpoint endpoint = bind("a", 500ms);
  std::vector<platform::Socket> stalled;
  for (int k = 0; k < 12; ++k) stalled.push_back(send_bytes(endpoint, std::string(1, '\0')));
  EXPECT_EQ(accept_message(endpoint, Clock::now() + 100ms), std::nullopt);

  testing::SentBytes frame;
  ASSERT_TRUE(write_frame(frame, "", "slow"));
  platform::Socket slow = send_bytes(endpoint, "");
  std::vector<std::string> got;
  for (const char byte : frame.bytes) {
    ASSERT_TRUE(write_all(slow, std::string(1, byte)));
    if (auto m = accept_message(endpoint, Clock::now())) got.push_back(*m);
  }
  for (int look = 0; look < 20 && got.empty(); ++look) {
    if (auto m = accept_message(endpoint, Clock::now() + 100ms)) got.push_back(*m);
  }
  EXPECT_EQ(got, std::vector<std::string>{"slow\n"});
  send_frame(endpoint, "x", "past");
  EXPECT_EQ(accept_message(endpoint, Clock::now() + 2s), "__REPLY_TO__:x\npast\n");

  // The stalled ones are still open and unanswered...
  for (platform::Socket& s : stalled) {
    s.set_deadline(Clock::now());
    char byte;
    const auto early = s.read(&byte, 1);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, IoErrorKind::timed_out);
  }
  // ...until their time is up: then each is refused.
  const auto until = Clock::now() + kFrameReadLimit + 1s;
  while (Clock::now() < until) EXPECT_EQ(accept_message(endpoint, until), std::nullopt);
  for (platform::Socket& s : stalled) {
    s.set_deadline(Clock::now() + 1s);
    EXPECT_EQ(answer_on(s), kRefusal);
  }
}

}  // namespace
}  // namespace kiv
