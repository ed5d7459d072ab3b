#include "common/delivery.h"

#include <gtest/gtest.h>

#include <stdexcept>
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
#include "platform/process.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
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
      {"unparsable", "localhost:" + port, kDeadPid, true},
  };
  for (const auto& c : cases) {
    put_row(c.id, c.address, c.pid);
    auto outcome = try_deliver_message(c.id, "alice", "hi");
    ASSERT_TRUE(outcome) << c.id << ": " << outcome.error();
    EXPECT_EQ(*outcome, DeliveryOutcome::spooled) << c.id;
    EXPECT_EQ(spooled(c.id), (Rows{{"alice", "hi"}})) << c.id;
    EXPECT_EQ(lookup_agent_address(c.id, murlery).has_value(), c.row_kept) << c.id;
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
    auto outcome = try_deliver_message("bob", c.from_id, "two\nlines");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, DeliveryOutcome::direct);
    EXPECT_EQ(accept_message(endpoint, Clock::now() + 5s), c.payload) << c.from_id;
    EXPECT_EQ(accept_message(endpoint, Clock::now() - 1s), std::nullopt) << c.from_id;
    EXPECT_EQ(spooled("bob"), Rows{}) << c.from_id;
    unregister_endpoint(endpoint);
  }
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
    EXPECT_EQ(lookup_agent_address("bob", murlery), endpoint.address());
    auto rows = drain_messages_timed("bob", murlery);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().from_id, "alice");
    EXPECT_TRUE(rows->front().body == c.stored) << rows->front().body.size() << " bytes";
    unregister_endpoint(endpoint);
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
