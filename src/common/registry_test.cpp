#include "common/registry.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <regex>

#include "common/diagnostics.h"
#include "common/murlery.h"
#include "common/test_support.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kiv {
namespace {
using namespace testing;

class RegistryTest : public testing::HomeTest {
 protected:
  const fs::path murlery = murlery_dir();
  const std::uint32_t me = platform::current_pid();

  void register_at(const std::string& id, const std::string& address) {
    auto r = register_agent(id, address, murlery);
    ASSERT_TRUE(r) << to_string(r.error());
  }

  // Runs raw SQL on the registry, as another writer of the file would.
  void sql(const std::string& text) {
    auto conn = open_registry(murlery);
    ASSERT_TRUE(conn) << to_string(conn.error());
    auto r = conn->execute(text);
    ASSERT_TRUE(r) << to_string(r.error()) << " in " << text;
  }

  std::int64_t rows() {
    auto conn = open_registry(murlery);
    EXPECT_TRUE(conn);
    auto stmt = SqliteStatement::prepare(*conn, "SELECT COUNT(*) FROM agents");
    EXPECT_TRUE(stmt && stmt->step());
    return stmt->column_int64(0).value();
  }

  std::string started_of(const std::string& id) {
    auto conn = open_registry(murlery);
    EXPECT_TRUE(conn);
    auto stmt = SqliteStatement::prepare(*conn, "SELECT started FROM agents WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind(1, id) && stmt->step().value());
    return stmt->column_text(0).value();
  }
};

// Catches: a second row for one id, an old address kept, a wrong pid, and a
// lookup that fails to create the file or creates it with the umask's rights.
TEST_F(RegistryTest, RegisterReplaceLookupAndRemove) {
  EXPECT_EQ(found(lookup_agent_address("a", murlery)), std::nullopt);
  EXPECT_EQ(found(lookup_agent_pid("a", murlery)), std::nullopt);
  EXPECT_TRUE(fs::exists(murlery / kRegistryName));
  if (testing::kIsPosix) {  // owner-only rights are permission bits there
    EXPECT_EQ(permission_bits(murlery / kRegistryName), 0600);
    auto conn = open_registry(murlery);
    ASSERT_TRUE(conn);
    for (const char* suffix : {"-wal", "-shm"}) {
      EXPECT_EQ(
          permission_bits(murlery / platform::path_from_utf8(std::string(kRegistryName) + suffix)),
          0600)
          << suffix;
    }
  }
  EXPECT_EQ(rows(), 0);

  register_at("a", "127.0.0.1:50001");
  register_at("a", "127.0.0.1:50002");
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(found(lookup_agent_address("a", murlery)), "127.0.0.1:50002");
  EXPECT_EQ(found(lookup_agent_pid("a", murlery)), me);

  ASSERT_TRUE(remove_agent("a", murlery));
  EXPECT_EQ(found(lookup_agent_address("a", murlery)), std::nullopt);
  EXPECT_EQ(found(lookup_agent_pid("a", murlery)), std::nullopt);
  EXPECT_TRUE(remove_agent("a", murlery));  // no row: still success
  EXPECT_EQ(rows(), 0);
}

// Catches: a sender sent to the new owner of a port under a stale id, or a
// clean-up that takes the rows of other addresses or the id's own new row.
TEST_F(RegistryTest, RegisteringAnAddressTakesItFromOtherIds) {
  register_at("old", "127.0.0.1:50001");
  register_at("other", "127.0.0.1:50002");
  register_at("new", "127.0.0.1:50001");
  EXPECT_EQ(found(lookup_agent_address("old", murlery)), std::nullopt);
  EXPECT_EQ(found(lookup_agent_address("other", murlery)), "127.0.0.1:50002");
  EXPECT_EQ(found(lookup_agent_address("new", murlery)), "127.0.0.1:50001");
  register_at("new", "127.0.0.1:50001");
  EXPECT_EQ(found(lookup_agent_address("new", murlery)), "127.0.0.1:50001");
  EXPECT_EQ(rows(), 2);
}

// Catches: a conditional removal that ignores one of its conditions (and so
// withdraws the row of a listener that has since restarted on the id).
TEST_F(RegistryTest, ConditionalRemovalsTakeOnlyAMatchingRow) {
  const std::string here = "127.0.0.1:50001";
  struct Case {
    const char* name;
    std::function<Result<void, StoreError>()> remove;
    bool removed;
  } cases[] = {
      {"owned, other pid", [&] { return remove_agent_if_owned("a", me + 1, here, murlery); },
       false},
      {"owned, other address",
       [&] { return remove_agent_if_owned("a", me, "127.0.0.1:50002", murlery); }, false},
      {"owned, other id", [&] { return remove_agent_if_owned("b", me, here, murlery); }, false},
      {"owned, matching", [&] { return remove_agent_if_owned("a", me, here, murlery); }, true},
      {"pid, other pid", [&] { return remove_agent_if_pid("a", me + 1, murlery); }, false},
      {"pid, other id", [&] { return remove_agent_if_pid("b", me, murlery); }, false},
      {"pid, matching", [&] { return remove_agent_if_pid("a", me, murlery); }, true},
  };
  for (const auto& c : cases) {
    register_at("a", here);
    auto r = c.remove();
    ASSERT_TRUE(r) << c.name << ": " << to_string(r.error());
    EXPECT_EQ(found(lookup_agent_address("a", murlery)).has_value(), !c.removed) << c.name;
  }
}

// Catches: a pid read by a narrowing cast, or a column of another type read
// as if it were the one asked for.
TEST_F(RegistryTest, LookupsOfUnreadableValuesYieldNothing) {
  sql("INSERT INTO agents (id, address, pid, started) VALUES ('neg', '127.0.0.1:1', -1, 's'), "
      "('big', '127.0.0.1:2', 4294967296, 's'), ('top', '127.0.0.1:3', 4294967295, 's'), "
      "('text', x'3132', 'x', 's')");
  EXPECT_EQ(found(lookup_agent_pid("neg", murlery)), std::nullopt);
  EXPECT_EQ(found(lookup_agent_pid("big", murlery)), std::nullopt);
  EXPECT_EQ(found(lookup_agent_pid("top", murlery)), 4294967295u);
  EXPECT_EQ(found(lookup_agent_pid("text", murlery)), std::nullopt);
  EXPECT_EQ(found(lookup_agent_address("text", murlery)), std::nullopt);
  // The whole row: an unreadable pid is none, an unreadable address no row.
  EXPECT_EQ(found(lookup_agent("top", murlery)).value().pid, 4294967295u);
  EXPECT_EQ(found(lookup_agent("big", murlery)).value().pid, std::nullopt);
  EXPECT_EQ(found(lookup_agent("text", murlery)), std::nullopt);
}

// Catches: a token lost or mixed up between rows, an empty token stored as
// one, and a row of a writer that names only the four old columns read with
// a stale token.
TEST_F(RegistryTest, TheTokenTravelsWithItsRow) {
  ASSERT_TRUE(register_agent("a", "127.0.0.1:50001", "tok-a", murlery));
  ASSERT_TRUE(register_agent("b", "127.0.0.1:50002", "", murlery));
  const auto a = found(lookup_agent("a", murlery));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address, "127.0.0.1:50001");
  EXPECT_EQ(a->pid, me);
  EXPECT_EQ(a->token, "tok-a");
  EXPECT_EQ(found(lookup_agent("b", murlery)).value().token, std::nullopt);
  // An older listener replaces the row without naming the token.
  sql("INSERT OR REPLACE INTO agents (id, address, pid, started) "
      "VALUES ('a', '127.0.0.1:50003', 7, 'x')");
  EXPECT_EQ(found(lookup_agent("a", murlery)).value().token, std::nullopt);
  EXPECT_EQ(found(lookup_agent("never", murlery)), std::nullopt);
}

// Catches: a registry made before the token column that new code cannot
// write or read, or whose rows it loses when it adds the column.
TEST_F(RegistryTest, AnOlderRegistryGainsTheTokenColumnAndKeepsItsRows) {
  {
    auto conn = SqliteConnection::open(murlery / kRegistryName);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
                      "pid INTEGER NOT NULL, started TEXT NOT NULL)"));
    ASSERT_TRUE(conn->execute("INSERT INTO agents VALUES ('old', '127.0.0.1:1', 5, 's')"));
  }
  EXPECT_EQ(found(lookup_agent_address("old", murlery)), "127.0.0.1:1");
  EXPECT_EQ(found(lookup_agent("old", murlery)).value().token, std::nullopt);
  ASSERT_TRUE(register_agent("new", "127.0.0.1:2", "t", murlery));
  EXPECT_EQ(found(lookup_agent("new", murlery)).value().token, "t");
  // What an older reader asks still works.
  auto conn = SqliteConnection::open(murlery / kRegistryName);
  ASSERT_TRUE(conn);
  auto stmt = SqliteStatement::prepare(*conn, "SELECT address, pid FROM agents WHERE id = 'new'");
  ASSERT_TRUE(stmt && stmt->step().value());
  EXPECT_EQ(stmt->column_text(0).value(), "127.0.0.1:2");
}

// Catches: errors of an unusable file swallowed by writers, or given by
// lookups as an id without a row (or as a registration).
TEST_F(RegistryTest, UnopenableRegistryFailsWritersAndLookups) {
  ASSERT_FALSE(platform::create_private_dirs(murlery / kRegistryName));
  const auto address = lookup_agent_address("a", murlery);
  const auto pid = lookup_agent_pid("a", murlery);
  const auto row = lookup_agent("a", murlery);
  const StoreError* lookup_errors[] = {address ? nullptr : &address.error(),
                                       pid ? nullptr : &pid.error(), row ? nullptr : &row.error()};
  for (const StoreError* error : lookup_errors) {
    ASSERT_NE(error, nullptr) << "a lookup found the registry readable";
    EXPECT_EQ(error->kind, StoreError::Kind::sqlite) << to_string(*error);
  }
  const Result<void, StoreError> results[] = {
      register_agent("a", "127.0.0.1:50001", murlery),
      remove_agent("a", murlery),
      remove_agent_if_owned("a", me, "127.0.0.1:50001", murlery),
      remove_agent_if_pid("a", me, murlery),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::sqlite) << to_string(r.error());
  }
}

class RegistryZoneTest : public RegistryTest {
 protected:
  void TearDown() override {
    tz_.reset();
    tzset();
  }
  std::optional<testing::ScopedEnv> tz_;
};

// Catches: a stamp in UTC or without the Pacific label.
TEST_F(RegistryZoneTest, StartedIsThePacificLocalStamp) {
  tz_.emplace("TZ", testing::kZones.los_angeles);
  tzset();
  const std::string before = local_time_stamp();
  register_at("a", "127.0.0.1:50001");
  const std::string after = local_time_stamp();
  const std::string started = started_of("a");
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT))")))
      << started;
  // Stamps of one format order by time (the clock is read in the same zone).
  EXPECT_LE(before.substr(0, 19), started.substr(0, 19));
  EXPECT_LE(started.substr(0, 19), after.substr(0, 19));
}

}  // namespace
}  // namespace kiv
