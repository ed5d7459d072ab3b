#include "platform/net.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/test_support.h"
#include "platform/dir_watch.h"
#include "platform/net_test_support.h"
#include "platform/socket_address.h"

namespace kiv::platform {
namespace {
using namespace std::chrono_literals;
using kiv::testing::connect_pair;
using kiv::testing::deadline_in;
using kiv::testing::read_to_end;
using kiv::testing::SocketPair;
using kiv::testing::wait_readable;
using Clock = std::chrono::steady_clock;

// Whether an error's text says that the peer refused the connection. The
// text is the system's own (it differs between systems, and Windows words it
// its own way), so only the word is looked for: an unknown code's text, or
// that of a reset or a time-out, does not have it.
bool reads_as_refusal(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("refused") != std::string::npos;
}

TcpListener must_listen(int backlog = kListenBacklog) {
  auto listener = listen_loopback(backlog);
  EXPECT_TRUE(listener) << to_string(listener.error());
  return std::move(listener).value();
}

std::string address_of(const TcpListener& listener) {
  auto address = local_address(listener);
  EXPECT_TRUE(address) << to_string(address.error());
  return address ? *address : std::string();
}

// The text of a port on which nothing listens any more: its listener is gone.
std::string closed_port() {
  const std::string address = address_of(must_listen());
  return address.substr(address.rfind(':') + 1);
}

// Writes chunks of `chunk_bytes` until one fails, at most `attempts` times.
std::optional<IoError> first_write_error(Socket& socket, std::size_t chunk_bytes, int attempts) {
  const std::string chunk(chunk_bytes, 'z');
  for (int i = 0; i < attempts; ++i) {
    auto put = socket.write(chunk.data(), chunk.size());
    if (!put) return put.error();
  }
  return std::nullopt;
}

TEST(Net, ListenersPublishLoopbackAddressesWithOwnPorts) {
  const TcpListener first = must_listen();
  const TcpListener second = must_listen();
  const std::string a = address_of(first);
  const std::string b = address_of(second);
  for (const std::string& address : {a, b}) {
    ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
    const int port = std::stoi(address.substr(10));
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);
  }
  EXPECT_NE(a, b);
}

TEST(Net, BytesTravelAndShutdownEndsTheStream) {
  auto pair = connect_pair();
  pair.server.set_deadline(deadline_in(5s));
  ASSERT_TRUE(pair.client.write("hello", 5));
  ASSERT_TRUE(shutdown_write(pair.client));
  EXPECT_EQ(read_to_end(pair.server), "hello");
}

// A blocking accept here would hang the listener's cycle (and this test).
TEST(Net, AcceptWithNothingPendingFailsAtOnce) {
  const TcpListener listener = must_listen();
  EXPECT_FALSE(wait_readable(listener, 20));
  EXPECT_FALSE(wait_readable(listener, -5));
  EXPECT_FALSE(accept_connection(listener));
}

TEST(Net, WaitReadableSeesAPendingConnection) {
  const TcpListener listener = must_listen();
  auto client = connect_with_timeout(address_of(listener), 2s);
  ASSERT_TRUE(client) << to_string(client.error());
  EXPECT_TRUE(wait_readable(listener, 5000));
  EXPECT_TRUE(accept_connection(listener));
  EXPECT_FALSE(accept_connection(listener));
}

// Catches: a wait that tells of a waiting connection once and not again
// (an event that the system sets once per connection, reset by the wait):
// every wait sees a connection until it is accepted, the one behind it
// after that, and one that comes after an accept found nothing; the same
// with wake handles beside the listener (the listener's own wait).
TEST(Net, EveryWaitSeesAConnectionUntilItIsAccepted) {
  testing::TempDir dir;
  DirectoryWatch quiet = DirectoryWatch::start({{dir.path(), true}});
  ASSERT_TRUE(quiet.watching());
  struct Way {
    const char* name;
    std::vector<WaitHandle> wake;
  };
  for (const Way& way : {Way{"alone", {}}, Way{"with wake handles", quiet.wait_handles()}}) {
    const TcpListener listener = must_listen();
    const std::string address = address_of(listener);
    const auto sees = [&](int ms) {
      const InputReady ready = wait_for_input(&listener, {}, ms, way.wake);
      EXPECT_FALSE(ready.woken) << way.name;
      return ready.listener;
    };
    std::vector<Socket> clients;
    for (int i = 0; i < 2; ++i) {
      auto client = connect_with_timeout(address, 2s);
      ASSERT_TRUE(client) << to_string(client.error());
      clients.push_back(std::move(*client));
    }
    for (int accepted = 0; accepted < 2; ++accepted) {
      EXPECT_TRUE(sees(5000)) << way.name << ", " << accepted << " accepted";
      EXPECT_TRUE(sees(5000)) << way.name << ", " << accepted << " accepted";
      EXPECT_TRUE(accept_connection(listener)) << way.name;
    }
    EXPECT_FALSE(sees(50)) << way.name;
    EXPECT_FALSE(accept_connection(listener)) << way.name;
    auto late = connect_with_timeout(address, 2s);
    ASSERT_TRUE(late) << to_string(late.error());
    EXPECT_TRUE(sees(5000)) << way.name << ", the late one";
    EXPECT_TRUE(accept_connection(listener)) << way.name;
  }
  // A wake handle set beside a waiting connection: the wait tells of both
  // (the listener's cycle takes the watches' news only when told).
  const TcpListener listener = must_listen();
  auto client = connect_with_timeout(address_of(listener), 2s);
  ASSERT_TRUE(client) << to_string(client.error());
  { std::ofstream(dir.path() / "news"); }
  InputReady both;
  const auto give_up = Clock::now() + 5s;
  while (!both.woken && Clock::now() < give_up) {
    both = wait_for_input(&listener, {}, 5000, quiet.wait_handles());
  }
  EXPECT_TRUE(both.woken);
  EXPECT_TRUE(both.listener);
}

// Catches: a wait over several connections that reports the wrong ones (a
// silent peer then looks ready and the reader blocks on it), misses a
// connection that closed without sending (it would stay in the wait set for
// good), or misses the listener beside them.
TEST(Net, WaitForInputNamesTheConnectionsThatCanBeRead) {
  const TcpListener listener = must_listen();
  SocketPair silent = connect_pair();
  SocketPair talking = connect_pair();
  SocketPair closing = connect_pair();
  const std::vector<const Socket*> set = {&silent.server, &talking.server, &closing.server};

  const auto start = Clock::now();
  const InputReady quiet = wait_for_input(&listener, set, 100);
  EXPECT_GE(Clock::now() - start, 90ms);
  EXPECT_FALSE(quiet.listener);
  EXPECT_TRUE(quiet.connections.empty());

  ASSERT_TRUE(talking.client.write("x", 1));
  { Socket gone = std::move(closing.client); }
  auto client = connect_with_timeout(address_of(listener), 2s);
  ASSERT_TRUE(client) << to_string(client.error());
  // Both become ready soon, the listener alike; a few waits may be needed.
  InputReady ready;
  const auto give_up = Clock::now() + 5s;
  while ((ready.connections.size() < 2 || !ready.listener) && Clock::now() < give_up) {
    ready = wait_for_input(&listener, set, 5000);
  }
  EXPECT_TRUE(ready.listener);
  EXPECT_EQ(ready.connections, (std::vector<std::size_t>{1, 2}));
}

// Refused at once rather than after the time-out: the error is the refusal,
// and its text says so (not the "Unknown error" of a code without a text).
// It also shows that destroying a listener closes its socket.
TEST(Net, ConnectToClosedPortIsRefused) {
  auto socket = connect_with_timeout("127.0.0.1:" + closed_port(), 2s);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().kind, IoErrorKind::other);
  EXPECT_TRUE(reads_as_refusal(socket.error().message)) << socket.error().message;
}

// A listener whose backlog is full drops new handshakes, so a connect can
// only end by its time-out.
TEST(Net, ConnectTimesOutWhenNoHandshakeAnswers) {
  const TcpListener listener = must_listen(1);
  const std::string address = address_of(listener);
  std::vector<Socket> queued;
  std::optional<IoError> failure;
  for (int attempt = 0; attempt < 8 && !failure; ++attempt) {
    auto socket = connect_with_timeout(address, 100ms);
    if (socket) {
      queued.push_back(std::move(socket).value());
    } else {
      failure = socket.error();
    }
  }
  ASSERT_TRUE(failure) << "every connection was taken";
  EXPECT_EQ(failure->kind, IoErrorKind::timed_out) << failure->message;
}

TEST(Net, ConnectRefusesAddressesThatDoNotParse) {
  const char* const cases[] = {
      "",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:http",
      "127.0.0.1:65536",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1:80 ",
      " 127.0.0.1:80",
      "256.0.0.1:80",
      "1.2.3:80",
      "localhost:80",
      "::1:80",
      "[::1]",
      "[::1:80",
      "[::1]80",
      "[127.0.0.1]:80",
      "[::1]:",
      "127.0.0.1:80:80",
      "[fe80::1%lo]:80",
  };
  for (const char* text : cases) {
    auto socket = connect_with_timeout(text, 100ms);
    ASSERT_FALSE(socket) << text;
    EXPECT_EQ(socket.error().kind, IoErrorKind::invalid_data) << text;
  }
}

TEST(Net, ConnectParsesBracketedIpv6) {
  auto socket = connect_with_timeout("[::1]:" + closed_port(), 2s);
  if (socket) return;  // something listens there on ::1; the address parsed all the same
  ASSERT_NE(socket.error().kind, IoErrorKind::invalid_data) << socket.error().message;
  if (!reads_as_refusal(socket.error().message)) {
    GTEST_SKIP() << "no IPv6 loopback here: " << socket.error().message;
  }
}

// Both systems write the addresses they publish through one formatter; a
// bracket lost or a port misplaced would leave senders with an address that
// no longer parses.
TEST(Net, AddressTextsPutTogetherAsTheyAreTakenApart) {
  struct Case {
    AddressText parts;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1", 49152, false}, "127.0.0.1:49152"},
      {{"::1", 80, true}, "[::1]:80"},
      {{"0.0.0.0", 0, false}, "0.0.0.0:0"},
      {{"fe80::1", 65535, true}, "[fe80::1]:65535"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_socket_address(c.parts), c.text);
    const auto split = split_socket_address(c.text);
    ASSERT_TRUE(split.has_value()) << c.text;
    EXPECT_EQ(split->host, c.parts.host) << c.text;
    EXPECT_EQ(split->port, c.parts.port) << c.text;
    EXPECT_EQ(split->v6, c.parts.v6) << c.text;
  }
}

TEST(Net, ReadFromSilentPeerTimesOutAtItsDeadline) {
  auto pair = connect_pair();
  const auto deadline = deadline_in(100ms);
  pair.server.set_deadline(deadline);
  char byte;
  auto got = pair.server.read(&byte, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::timed_out);
  EXPECT_GE(Clock::now(), *deadline);
}

// A past deadline turns a read into a check: what is there is taken.
TEST(Net, PastDeadlineStillTakesWhatArrived) {
  auto pair = connect_pair();
  ASSERT_TRUE(pair.client.write("x", 1));
  pair.server.set_deadline(Clock::now() - 1s);
  char byte = 0;
  auto got = pair.server.read(&byte, 1);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(byte, 'x');
  auto next = pair.server.read(&byte, 1);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, IoErrorKind::timed_out);
}

// Catches: a reset taken for the orderly end of the stream (a sender would
// then count a frame that its recipient threw away as delivered), most of
// all one that had already arrived when the read began; and an orderly end
// taken for a reset. The peer ends with bytes unread (a reset) or with all
// read (an orderly end), and the read begins only once the end is there.
TEST(Net, AResetIsAnErrorAndAnOrderlyEndIsNot) {
  const struct {
    const char* name;
    bool leave_unread;
  } cases[] = {{"reset", true}, {"orderly end", false}};
  const TcpListener idle = must_listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = connect_pair();
    ASSERT_TRUE(pair.client.write("abc", 3));
    pair.server.set_deadline(deadline_in(5s));
    char some[3];
    const std::size_t take = c.leave_unread ? 1 : 3;
    for (std::size_t got = 0; got < take;) {
      auto n = pair.server.read(some + got, take - got);
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    { Socket gone = std::move(pair.server); }
    InputReady ready;
    for (int i = 0; i < 50 && ready.connections.empty(); ++i) {
      ready = wait_for_input(&idle, {&pair.client}, 100);
    }
    ASSERT_EQ(ready.connections.size(), 1u) << "the end never arrived";
    pair.client.set_deadline(deadline_in(5s));
    char byte;
    auto got = pair.client.read(&byte, 1);
    if (c.leave_unread) {
      EXPECT_FALSE(got) << "a reset read as " << *got << " bytes";
    } else {
      ASSERT_TRUE(got) << to_string(got.error());
      EXPECT_EQ(*got, 0u);
    }
  }
}

// Without MSG_NOSIGNAL the second write would raise SIGPIPE and end the
// whole test process.
TEST(Net, WriteToClosedPeerFailsWithoutSignal) {
  auto pair = connect_pair();
  { Socket gone = std::move(pair.server); }
  pair.client.set_deadline(deadline_in(5s));
  EXPECT_EQ(read_to_end(pair.client), "");
  const auto failure = first_write_error(pair.client, 64 * 1024, 100);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, IoErrorKind::other) << failure->message;
}

// A peer that reads nothing fills the buffers; the write must then give up
// at the deadline instead of blocking in the kernel.
TEST(Net, WriteToPeerThatDoesNotReadTimesOut) {
  auto pair = connect_pair();
  pair.client.set_deadline(deadline_in(200ms));
  const auto failure = first_write_error(pair.client, 1024 * 1024, 1000);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, IoErrorKind::timed_out) << failure->message;
}

}  // namespace
}  // namespace kiv::platform
