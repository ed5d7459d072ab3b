#include "common/spool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/murlery.h"
#include "common/test_support.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kiv {
namespace {
using namespace testing;

class SpoolTest : public testing::HomeTest {
 protected:
  const fs::path murlery = murlery_dir();
  const std::string id = "agent-a";

  fs::path perch() const { return murlery / platform::path_from_utf8(id); }

  // Runs raw SQL on the spool of `who`, as another writer of the file would.
  void sql(const std::string& text, const std::string& who) {
    auto conn = open_spool(who, murlery);
    ASSERT_TRUE(conn) << to_string(conn.error());
    auto r = conn->execute(text);
    ASSERT_TRUE(r) << to_string(r.error()) << " in " << text;
  }
  void sql(const std::string& text) { sql(text, id); }

  // Every row of the file, delivered or not, read past the store's own API.
  std::int64_t total_rows(const std::string& who) {
    auto conn = SqliteConnection::open(murlery / platform::path_from_utf8(who) / kSpoolName);
    EXPECT_TRUE(conn);
    auto stmt = SqliteStatement::prepare(*conn, "SELECT COUNT(*) FROM messages");
    EXPECT_TRUE(stmt && stmt->step());
    return stmt->column_int64(0).value();
  }

  void enqueue(const std::string& from, const std::string& body) {
    auto r = enqueue_message(id, from, body, murlery);
    ASSERT_TRUE(r) << to_string(r.error());
  }

  std::vector<std::string> drain() {
    auto texts = drain_messages(id, murlery);
    EXPECT_TRUE(texts) << to_string(texts.error());
    return texts ? *texts : std::vector<std::string>{};
  }

  std::vector<SpoolRow> peek() {
    auto rows = peek_undelivered(id, murlery);
    EXPECT_TRUE(rows) << to_string(rows.error());
    return rows ? *rows : std::vector<SpoolRow>{};
  }
};

bool next_row(SqliteStatement& stmt) {
  const auto row = stmt.step();
  return row && *row;
}

std::vector<std::string> bodies(const std::vector<SpoolRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.body);
  return out;
}

// Catches: files made with the umask's rights (SQLite's own default is 0644,
// and its log and shared-memory files copy the database's rights).
TEST_F(SpoolTest, PerchDatabaseLogAndMarkerAreOwnerOnly) {
  if (!testing::kIsPosix) GTEST_SKIP() << "files have no POSIX permission bits here";
  {
    auto conn = open_spool(id, murlery);
    ASSERT_TRUE(conn) << to_string(conn.error());
    // The log and shared-memory files exist only while a connection is open.
    for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) {
      EXPECT_EQ(permission_bits(perch() / name), 0600) << name;
    }
  }
  EXPECT_EQ(permission_bits(perch()), 0700);
  enqueue("", "x");
  EXPECT_EQ(permission_bits(perch() / kHasMessagesName), 0600);
}

// Catches: a marker left with old content, or one not rewritten on later inserts.
TEST_F(SpoolTest, EveryInsertLeavesAnEmptyMarker) {
  enqueue("", "first");
  EXPECT_TRUE(fs::exists(perch() / kHasMessagesName));
  EXPECT_EQ(slurp(perch() / kHasMessagesName), "");
  ASSERT_FALSE(platform::write_private_file(perch() / kHasMessagesName, "stale"));
  enqueue("", "second");
  EXPECT_EQ(slurp(perch() / kHasMessagesName), "");
}

// Catches: a marker or a row left by an insert that failed.
TEST_F(SpoolTest, RejectedInsertStoresNothingAndLeavesNoMarker) {
  sql("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto refused = enqueue_message(id, "", "x", murlery);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::sqlite);
  sql("DROP TRIGGER refuse");
  // Text SQLite would store but no reader could read back as text.
  auto invalid = enqueue_message(id, "", "bad \xff body", murlery);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, StoreError::Kind::conversion);
  EXPECT_FALSE(fs::exists(perch() / kHasMessagesName));
  EXPECT_EQ(total_rows(id), 0);
}

// Catches: wrong order, a header on sender-less messages, a trailing line
// feed, and rows handed over twice.
TEST_F(SpoolTest, DrainHandsOverEachMessageOnceInQueueOrder) {
  EXPECT_EQ(drain(), std::vector<std::string>{});
  enqueue("", "plain");
  enqueue("bob", "hi\nthere");
  enqueue("", "");
  enqueue("carol", "last");
  EXPECT_EQ(count_pending(id, murlery).value(), 4);
  EXPECT_EQ(drain(), (std::vector<std::string>{"plain", "__REPLY_TO__:bob\nhi\nthere", "",
                                               "__REPLY_TO__:carol\nlast"}));
  EXPECT_EQ(drain(), std::vector<std::string>{});
  EXPECT_EQ(count_pending(id, murlery).value(), 0);
  EXPECT_TRUE(peek().empty());
  EXPECT_EQ(total_rows(id), 4);  // delivered rows without a lifetime stay in the file
}

// Catches: the sender folded into the body, or a wrong insertion time.
TEST_F(SpoolTest, TimedDrainKeepsSenderAndTimeApart) {
  const std::int64_t before = now_epoch_seconds();
  enqueue("", "one");
  enqueue("dave", "two");
  const std::int64_t after = now_epoch_seconds();
  auto drained = drain_messages_timed(id, murlery);
  ASSERT_TRUE(drained) << to_string(drained.error());
  ASSERT_EQ(drained->size(), 2u);
  EXPECT_EQ((*drained)[0].from_id, "");
  EXPECT_EQ((*drained)[0].body, "one");
  EXPECT_EQ((*drained)[1].from_id, "dave");
  EXPECT_EQ((*drained)[1].body, "two");
  for (const auto& m : *drained) {
    EXPECT_GE(m.created_at, before);
    EXPECT_LE(m.created_at, after);
  }
  EXPECT_TRUE(drain_messages_timed(id, murlery).value().empty());
}

// Catches: deferred rows handed over or counted (or taken for the oldest
// waiting one, or for one that waits at all), or hidden from the peek.
TEST_F(SpoolTest, DeferredRowsAreListedButNeitherCountedNorDrained) {
  enqueue("", "a");
  sql("INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('', 'held', 7, 1)");
  enqueue("", "b");
  EXPECT_EQ(count_pending(id, murlery).value(), 2);
  const auto listed = peek();
  EXPECT_EQ(bodies(listed), (std::vector<std::string>{"a", "held", "b"}));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_LT(listed[0].id, listed[1].id);
  EXPECT_LT(listed[1].id, listed[2].id);
  EXPECT_EQ(listed[1].created_at, 7);
  auto conn = open_spool(id, murlery);
  ASSERT_TRUE(conn);
  const auto backlog = pending_backlog(*conn);
  ASSERT_TRUE(backlog);
  EXPECT_EQ(backlog->count, 2);
  EXPECT_EQ(backlog->oldest, listed[0].created_at);
  EXPECT_EQ(any_pending(*conn).value(), true);
  EXPECT_EQ(drain(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(any_pending(*conn).value(), false);  // the deferred row is no waiting one
  EXPECT_EQ(bodies(peek()), std::vector<std::string>{"held"});
  const auto drained = pending_backlog(*conn);
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->count, 0);
  EXPECT_EQ(drained->oldest, std::nullopt);
}

// Catches: an off-by-one at the end of a lifetime, a count that deletes, a
// purge that spares delivered rows or touches unlimited ones.
TEST_F(SpoolTest, LifetimeEndsStrictlyAfterItsLastSecond) {
  const std::vector<std::string> kept = {"boundary", "forever", "negative"};
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const std::string&)> run;
    std::vector<std::string> expected;
    std::int64_t rows_left;
  } cases[] = {
      {"count",
       [&](const std::string& who) {
         return std::vector<std::string>{std::to_string(count_pending(who, murlery).value())};
       },
       {"3"},
       5},
      {"drain", [&](const std::string& who) { return drain_messages(who, murlery).value(); }, kept,
       3},
      {"peek",
       [&](const std::string& who) { return bodies(peek_undelivered(who, murlery).value()); }, kept,
       3},
  };
  for (const auto& c : cases) {
    // A second that ends between seeding and the operation moves the
    // boundary; such a round is repeated under a fresh spool.
    bool checked = false;
    for (int round = 0; round < 5 && !checked; ++round) {
      const std::string who = fmt::format("ttl-{}-{}", c.name, round);
      const std::int64_t now = now_epoch_seconds();
      sql(fmt::format(
              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
              "('', 'boundary', {0}, 10, 0), ('', 'expired', {1}, 10, 0), "
              "('', 'forever', 1, 0, 0), ('', 'negative', 1, -5, 0), "
              "('', 'delivered-expired', {1}, 10, 1)",
              now - 10, now - 11),
          who);
      const auto seen = c.run(who);
      if (now_epoch_seconds() != now) continue;
      checked = true;
      EXPECT_EQ(seen, c.expected) << c.name;
      EXPECT_EQ(total_rows(who), c.rows_left) << c.name;
    }
    EXPECT_TRUE(checked) << c.name;
  }
}

// Catches: a migration that fails on old files, loses their rows or leaves
// them unreadable; and a reopen that breaks a current file.
TEST_F(SpoolTest, FiveColumnFileGainsDeliveredAndDeferred) {
  ASSERT_FALSE(platform::create_private_dirs(perch()));
  {
    auto conn = SqliteConnection::open(perch() / kSpoolName);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
        "0)"));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'kept', 5)"));
  }
  EXPECT_EQ(count_pending(id, murlery).value(), 1);
  const auto listed = peek();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].created_at, 5);
  sql("SELECT delivered, deferred FROM messages");
  EXPECT_EQ(drain(), std::vector<std::string>{"__REPLY_TO__:old\nkept"});
  enqueue("", "new");
  EXPECT_EQ(drain(), std::vector<std::string>{"new"});
}

// Catches: an older file that never gains the indexes for pending and
// expiring rows (every pass then reads the whole history), an index whose
// condition the statements do not name (SQLite then ignores it), and an open
// that changes anything else in the file.
TEST_F(SpoolTest, OlderFileGainsPendingAndExpiryIndexesAndNothingElse) {
  ASSERT_FALSE(platform::create_private_dirs(perch()));
  const auto schema = [&] {
    auto conn = SqliteConnection::open(perch() / kSpoolName);
    EXPECT_TRUE(conn);
    auto stmt = SqliteStatement::prepare(
        *conn, "SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
    std::vector<std::string> out;
    while (stmt && next_row(*stmt)) {
      out.push_back(stmt->column_text(0).value() + " " + stmt->column_text(1).value() + ": " +
                    stmt->column_text(2).value());
    }
    return out;
  };
  const char* const kTable =
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
      "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)";
  {
    auto conn = SqliteConnection::open(perch() / kSpoolName);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(kTable));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'old', 5, 1), "
        "('b', 'waiting', 6, 0)"));
  }
  const auto before = schema();
  EXPECT_EQ(count_pending(id, murlery).value(), 1);
  const auto after = schema();
  std::vector<std::string> added;
  for (const auto& entry : after) {
    if (std::find(before.begin(), before.end(), entry) == before.end()) added.push_back(entry);
  }
  // The two indexes, the message id's index, the table with its new column
  // and the table of printed ids with its key's index and its index by
  // time; nothing of the file before is gone but the table's old text.
  ASSERT_EQ(added.size(), 7u) << fmt::format("{}", fmt::join(after, "\n"));
  for (const auto& entry : before) {
    if (entry.starts_with("table messages:")) {
      EXPECT_EQ(std::find(after.begin(), after.end(), entry), after.end()) << entry;
      continue;
    }
    EXPECT_NE(std::find(after.begin(), after.end(), entry), after.end()) << entry;
  }
  EXPECT_EQ(schema(), after);  // a second open adds nothing

  // Each statement's plan reads an index, not the whole table.
  auto conn = SqliteConnection::open(perch() / kSpoolName);
  ASSERT_TRUE(conn);
  const char* const statements[] = {
      "SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < 1 LIMIT 1",
      "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < 1",
      "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 "
      "OR created_at + ttl_seconds >= 1)",
      "SELECT created_at FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 "
      "OR created_at + ttl_seconds >= 1) ORDER BY id ASC LIMIT 1",
      "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id "
      "ASC",
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
      "SELECT delivered FROM messages WHERE message_id = 'k' UNION ALL SELECT 1 FROM "
      "printed_messages WHERE message_id = 'k' ORDER BY 1 DESC LIMIT 1",
      "SELECT 1 FROM printed_messages WHERE printed_at < 1 LIMIT 1",
      "DELETE FROM printed_messages WHERE printed_at < 1",
  };
  for (const char* statement : statements) {
    auto plan = SqliteStatement::prepare(*conn, std::string("EXPLAIN QUERY PLAN ") + statement);
    ASSERT_TRUE(plan);
    std::string details;
    while (next_row(*plan)) details += plan->column_text(3).value() + "; ";
    const bool indexed = details.find("USING INDEX") != std::string::npos ||
                         details.find("USING COVERING INDEX") != std::string::npos;
    EXPECT_TRUE(indexed) << statement << ": " << details;
  }
  EXPECT_EQ(drain(), std::vector<std::string>{"__REPLY_TO__:b\nwaiting"});
}

// Catches: a message id that lets a second copy in (a sender's spooled copy
// of a frame the listener printed, two sends of one --id), one that keeps
// out rows without an id or of another id, a delivered record that counts as
// waiting, a copy whose earlier delivery the batch does not report, and a
// file a writer of the previous version (which names only the older
// columns) can no longer write.
TEST_F(SpoolTest, AMessageIdGoesInOnceAndItsCopiesAreToldApart) {
  const std::optional<std::string> none;
  const std::optional<std::string> k = "k-1";
  const std::optional<std::string> other = "k-2";
  const struct {
    const char* name;
    std::vector<std::optional<std::string>> ids;
    std::vector<Insertion> outcomes;
  } cases[] = {
      {"one id twice", {k, k}, {Insertion::inserted, Insertion::already_there}},
      {"two ids", {k, other}, {Insertion::inserted, Insertion::inserted}},
      {"no id twice", {none, none}, {Insertion::inserted, Insertion::inserted}},
      {"an id after a row without one",
       {none, k, k},
       {Insertion::inserted, Insertion::inserted, Insertion::already_there}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(perch());
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      auto r = enqueue_message(id, "", fmt::format("body {}", i), c.ids[i], murlery);
      ASSERT_TRUE(r) << to_string(r.error());
      EXPECT_EQ(*r, c.outcomes[i]) << i;
    }
    const auto inserted = std::count(c.outcomes.begin(), c.outcomes.end(), Insertion::inserted);
    EXPECT_EQ(total_rows(id), inserted);
  }

  fs::remove_all(perch());
  auto conn = open_spool(id, murlery);
  ASSERT_TRUE(conn);
  EXPECT_EQ(find_message_id(*conn, "k-1").value(), MessageIdState::absent);
  // A message printed straight from its frame leaves its id, and no row.
  ASSERT_TRUE(record_printed(*conn, "k-1"));
  EXPECT_EQ(find_message_id(*conn, "k-1").value(), MessageIdState::delivered);
  EXPECT_EQ(total_rows(id), 0);
  EXPECT_EQ(enqueue_message(id, "s", "printed", k, murlery).value(), Insertion::already_there);
  ASSERT_EQ(insert_message(*conn, "s", "waits", other).value(), Insertion::inserted);
  EXPECT_EQ(find_message_id(*conn, "k-2").value(), MessageIdState::waiting);
  // Copies that went in past the id's check (an older writer, another
  // program): the batch says which of them the agent has seen.
  sql("INSERT INTO messages (from_id, body, created_at, message_id) VALUES ('s', 'copy', 1, "
      "'k-1'), ('s', 'copy', 1, 'k-2')");
  sql("INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'writer', 1)");
  auto batch = read_pending_batch(id, murlery);
  ASSERT_TRUE(batch) << to_string(batch.error());
  ASSERT_EQ(batch->rows.size(), 4u);
  const struct {
    std::optional<std::string> message_id;
    bool delivered_before;
  } expected[] = {{"k-2", false}, {"k-1", true}, {"k-2", false}, {std::nullopt, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(batch->rows[i].message_id, expected[i].message_id) << i;
    EXPECT_EQ(batch->rows[i].delivered_before, expected[i].delivered_before) << i;
  }
  ASSERT_TRUE(mark_delivered(id, murlery, {batch->rows[0].id}));
  batch = read_pending_batch(id, murlery);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->rows.size(), 3u);
  EXPECT_TRUE(batch->rows[1].delivered_before) << "k-2 was delivered by the first mark";

  // A frame printed after its sender had spooled it: the copy is marked.
  const auto waiting = count_pending(id, murlery).value();
  ASSERT_EQ(insert_message(*conn, "s", "spooled first", std::string("k-3")).value(),
            Insertion::inserted);
  ASSERT_TRUE(record_printed(*conn, "k-3"));
  EXPECT_EQ(count_pending(id, murlery).value(), waiting);
  EXPECT_EQ(find_message_id(*conn, "k-3").value(), MessageIdState::delivered);
}

// Catches: the ids of messages printed straight from their frames kept for
// ever (one row per message, the table only grows), and ids forgotten while
// a copy of their message may still come (printed twice then).
TEST_F(SpoolTest, PrintedIdsAreKeptForAWeekAndThenForgotten) {
  const std::int64_t now = now_epoch_seconds();
  const struct {
    const char* message_id;
    std::int64_t age;
    bool kept;
  } cases[] = {
      {"just now", 0, true},
      {"a day ago", 24 * 60 * 60, true},
      {"within the week", kPrintedIdKeptSecs - 60, true},
      {"a week ago", kPrintedIdKeptSecs + 60, false},
      {"a year ago", 365 * 24 * 60 * 60, false},
  };
  auto conn = open_spool(id, murlery);
  ASSERT_TRUE(conn);
  for (const auto& c : cases) {
    ASSERT_TRUE(record_printed(*conn, c.message_id));
    sql(fmt::format("UPDATE printed_messages SET printed_at = {} WHERE message_id = '{}'",
                    now - c.age, c.message_id));
  }
  ASSERT_TRUE(read_pending_batch(id, murlery));  // each pass of the listener reads one
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id);
    EXPECT_EQ(find_message_id(*conn, c.message_id).value(),
              c.kept ? MessageIdState::delivered : MessageIdState::absent);
    // A copy that comes now is stored (to be printed) only once the id is gone.
    EXPECT_EQ(enqueue_message(id, "s", "copy", std::string(c.message_id), murlery).value(),
              c.kept ? Insertion::already_there : Insertion::inserted);
  }
}

// Catches: marks kept from a drain that failed part-way (those messages
// would reach nobody), or rows handed over twice after the failure.
TEST_F(SpoolTest, FailedDrainMarksNothing) {
  using Drain = std::function<Result<std::size_t, StoreError>(const std::string&)>;
  const std::pair<const char*, Drain> drains[] = {
      {"plain",
       [&](const std::string& who) -> Result<std::size_t, StoreError> {
         auto r = drain_messages(who, murlery);
         if (!r) return Err(r.error());
         return r->size();
       }},
      {"timed",
       [&](const std::string& who) -> Result<std::size_t, StoreError> {
         auto r = drain_messages_timed(who, murlery);
         if (!r) return Err(r.error());
         return r->size();
       }},
  };
  for (const auto& [name, run] : drains) {
    const std::string who = std::string("fail-") + name;
    for (const char* body : {"one", "two", "three"}) {
      ASSERT_TRUE(enqueue_message(who, "", body, murlery));
    }
    const auto rows = peek_undelivered(who, murlery).value();
    ASSERT_EQ(rows.size(), 3u);
    sql(fmt::format("CREATE TRIGGER boom BEFORE UPDATE ON messages WHEN NEW.id = {} "
                    "BEGIN SELECT RAISE(ABORT, 'boom'); END",
                    rows[1].id),
        who);
    auto failed = run(who);
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().kind, StoreError::Kind::sqlite) << name;
    EXPECT_NE(to_string(failed.error()).find("boom"), std::string::npos) << name;
    EXPECT_EQ(peek_undelivered(who, murlery).value().size(), 3u) << name;
    sql("DROP TRIGGER boom", who);
    EXPECT_EQ(run(who).value(), 3u) << name;
    EXPECT_EQ(run(who).value(), 0u) << name;
  }
}

// Catches: a row of another writer whose body or sender is a blob or not
// valid UTF-8 failing the whole read, so that every row behind it waits
// for ever; or such bytes handed on for delivery as they are.
TEST_F(SpoolTest, NonTextRowBetweenGoodOnesIsReadAsBytes) {
  enqueue("a", "before");
  sql("INSERT INTO messages (from_id, body, created_at) VALUES ('b', x'6869', 7)");
  sql("INSERT INTO messages (from_id, body, created_at) VALUES (x'63ff', "
      "CAST(x'41ff42' AS TEXT), 'not a time')");
  enqueue("", "after");
  const std::string bad =
      "A\xEF\xBF\xBD"
      "B";

  // The listing shows what is stored; a listing tool escapes it.
  const auto listed = peek();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(bodies(listed), (std::vector<std::string>{"before", "hi",
                                                      "A\xff"
                                                      "B",
                                                      "after"}));
  EXPECT_EQ(listed[2].from_id, "c\xff");
  EXPECT_EQ(listed[2].created_at, 0);

  // What is handed on for delivery is text.
  auto batch = read_pending_batch(id, murlery);
  ASSERT_TRUE(batch) << to_string(batch.error());
  ASSERT_EQ(batch->rows.size(), 4u);
  EXPECT_EQ(bodies(batch->rows), (std::vector<std::string>{"before", "hi", bad, "after"}));
  EXPECT_EQ(batch->rows[2].from_id, "c\xEF\xBF\xBD");
  EXPECT_EQ(pending_senders(id, murlery).value(),
            (std::set<std::string>{"a", "b", "c\xEF\xBF\xBD"}));
  EXPECT_EQ(drain(), (std::vector<std::string>{"__REPLY_TO__:a\nbefore", "__REPLY_TO__:b\nhi",
                                               "__REPLY_TO__:c\xEF\xBF\xBD\n" + bad, "after"}));
}

// Catches: a batch that ignores its bounds (a large backlog read into memory
// at once), one that marks what it read (a row lost when printing it fails),
// a cut that drops or repeats the row at the boundary, and a batch that
// says nothing more waits when it stopped at a bound.
TEST_F(SpoolTest, BatchesAreBoundedAndLeaveRowsWaitingUntilMarked) {
  struct Case {
    const char* name;
    DrainLimits limits;
    std::vector<std::size_t> sizes;  // rows per batch, in order
  };
  const std::string body(100, 'x');
  const std::vector<Case> cases = {
      {"by rows", {2, 1 << 20}, {2, 2, 1}},
      {"by bytes: the crossing row ends the batch", {100, 150}, {2, 2, 1}},
      {"one row over the byte bound is still taken", {100, 10}, {1, 1, 1, 1, 1}},
      {"within both", {5, 1000}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(perch());
    std::vector<std::string> all;
    for (int i = 0; i < 5; ++i) {
      all.push_back(body + std::to_string(i));
      enqueue("", all.back());
    }
    std::vector<std::string> seen;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      auto batch = read_pending_batch(id, murlery, c.limits);
      ASSERT_TRUE(batch) << to_string(batch.error());
      ASSERT_EQ(batch->rows.size(), c.sizes[k]) << "batch " << k;
      EXPECT_EQ(batch->more, k + 1 < c.sizes.size()) << "batch " << k;
      // Nothing is marked by reading: the same batch comes again.
      auto again = read_pending_batch(id, murlery, c.limits);
      ASSERT_TRUE(again);
      EXPECT_EQ(bodies(again->rows), bodies(batch->rows));
      std::vector<std::int64_t> ids;
      for (const SpoolRow& row : batch->rows) {
        ids.push_back(row.id);
        seen.push_back(row.body);
      }
      ASSERT_TRUE(mark_delivered(id, murlery, ids));
    }
    EXPECT_EQ(seen, all);
    auto rest = read_pending_batch(id, murlery, c.limits);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->rows.empty());
    EXPECT_FALSE(rest->more);
    EXPECT_EQ(count_pending(id, murlery).value(), 0);
  }
}

// Catches: a reader that walks past rows it keeps waiting (a bridge whose
// first rows wait for their receipts) seeing them again, or missing one.
TEST_F(SpoolTest, ABatchAfterARowLeavesTheRowsBeforeItWaiting) {
  for (int i = 0; i < 5; ++i) enqueue("", "m" + std::to_string(i));
  std::vector<std::string> seen;
  std::int64_t after = 0;
  for (;;) {
    auto batch = read_pending_batch(id, murlery, DrainLimits{2, kDrainBatchBytes, after});
    ASSERT_TRUE(batch) << to_string(batch.error());
    for (const SpoolRow& row : batch->rows) {
      EXPECT_GT(row.id, after);
      seen.push_back(row.body);
    }
    if (batch->rows.empty()) break;
    after = batch->rows.back().id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(count_pending(id, murlery).value(), 5);
  auto first = read_pending_batch(id, murlery);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rows.size(), 5u);
  EXPECT_EQ(first->rows[0].body, "m0");
}

// Catches: a reading pass that takes the write lock when nothing has
// expired (the purge's DELETE takes it even when it deletes nothing), so
// that a reader stopped in the middle of its pass keeps every sender out
// until it goes on.
TEST_F(SpoolTest, ReadingPassWithNothingExpiredLeavesWritersFree) {
  enqueue("", "waiting");
  sql(
      fmt::format("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                  "('', 'expiring', {}, 3600)",
                  now_epoch_seconds()));
  auto reader = open_spool(id, murlery);
  ASSERT_TRUE(reader) << to_string(reader.error());
  // A transaction left open keeps whatever the pass has locked, as a
  // reader stopped there would.
  ASSERT_TRUE(reader->execute("BEGIN"));
  auto batch = read_pending_batch(*reader);
  ASSERT_TRUE(batch) << to_string(batch.error());
  EXPECT_EQ(bodies(batch->rows), (std::vector<std::string>{"waiting", "expiring"}));

  auto writer = open_spool(id, murlery);
  ASSERT_TRUE(writer) << to_string(writer.error());
  ASSERT_TRUE(writer->execute("PRAGMA busy_timeout = 0"));  // a held lock fails at once
  auto sent = insert_message(*writer, "b", "sent meanwhile");
  EXPECT_TRUE(sent) << to_string(sent.error());
  ASSERT_TRUE(reader->execute("COMMIT"));
  EXPECT_EQ(bodies(peek()), (std::vector<std::string>{"waiting", "expiring", "sent meanwhile"}));
}

// Catches: a marking that fails part way leaving some rows marked (they
// were printed, but the listener takes them all for unmarked and repeats
// only some), or one that reports success.
TEST_F(SpoolTest, FailedMarkingMarksNothing) {
  for (const char* body : {"one", "two", "three"}) enqueue("", body);
  const auto rows = peek();
  ASSERT_EQ(rows.size(), 3u);
  sql(
      fmt::format("CREATE TRIGGER boom BEFORE UPDATE ON messages WHEN NEW.id = {} "
                  "BEGIN SELECT RAISE(ABORT, 'boom'); END",
                  rows[2].id));
  EXPECT_FALSE(mark_delivered(id, murlery, {rows[0].id, rows[1].id, rows[2].id}));
  EXPECT_EQ(peek().size(), 3u);
  sql("DROP TRIGGER boom");
  ASSERT_TRUE(mark_delivered(id, murlery, {rows[0].id, rows[2].id}));
  EXPECT_EQ(bodies(peek()), std::vector<std::string>{"two"});
}

// Catches: an occupied perch or database path taken for a usable spool.
TEST_F(SpoolTest, UnusablePathsAreReturnedAsErrors) {
  ASSERT_FALSE(platform::write_private_file(murlery / "file-perch", "x"));
  ASSERT_FALSE(platform::create_private_dirs(murlery / "dir-db" / kSpoolName));
  const std::pair<const char*, StoreError::Kind> cases[] = {
      {"file-perch", StoreError::Kind::io},
      {"dir-db", StoreError::Kind::sqlite},
  };
  for (const auto& [who, kind] : cases) {
    auto opened = open_spool(who, murlery);
    ASSERT_FALSE(opened) << who;
    EXPECT_EQ(opened.error().kind, kind) << who << ": " << to_string(opened.error());
    auto enqueued = enqueue_message(who, "", "x", murlery);
    ASSERT_FALSE(enqueued) << who;
    EXPECT_EQ(enqueued.error().kind, kind) << who;
    EXPECT_FALSE(drain_messages(who, murlery)) << who;
    EXPECT_FALSE(count_pending(who, murlery)) << who;
    EXPECT_FALSE(peek_undelivered(who, murlery)) << who;
  }
}

// Catches: lost or doubled messages and reordering when producers write
// while the listener drains, each on its own connection. The spool does not
// exist yet, so the first opens of the new file race as well.
TEST_F(SpoolTest, ConcurrentProducersAndOneDrainerLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 40;
  std::atomic<int> producing{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto r = enqueue_message(id, fmt::format("p{}", p), std::to_string(i), murlery);
        if (!r) ADD_FAILURE() << "enqueue: " << to_string(r.error());
      }
      --producing;
    });
  }
  std::vector<DrainedMessage> seen;
  std::thread drainer([&] {
    // Drains while producers run, then once more after the last has stopped.
    for (bool last = false; !last;) {
      last = producing.load() == 0;
      auto batch = drain_messages_timed(id, murlery);
      if (!batch) {
        ADD_FAILURE() << "drain: " << to_string(batch.error());
        continue;
      }
      seen.insert(seen.end(), batch->begin(), batch->end());
      if (batch->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& t : producers) t.join();
  drainer.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  std::map<std::string, int> next;
  for (const auto& m : seen) {
    EXPECT_EQ(m.body, std::to_string(next[m.from_id])) << m.from_id;
    next[m.from_id] = std::stoi(m.body) + 1;
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[fmt::format("p{}", p)], kPerProducer);
}

}  // namespace
}  // namespace kiv
