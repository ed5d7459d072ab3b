#include "common/spool.h"

#include <utility>

#include "common/clock.h"
#include "common/murlery.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kReplyToPrefix = "__REPLY_TO__:";

constexpr const char* kCreateSql =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";
// Files made before a column existed gain it here; on a current file both
// statements fail because the column is there already.
constexpr const char* kMigrationSql[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};
// Delivered rows stay for good, so without these every drain, count and
// purge would cost the spool's whole history instead of what is pending or
// has a lifetime. Created if missing: older files gain them at their first
// open, and no table or row changes. The statements below name exactly the
// indexes' conditions, so that SQLite can use them.
constexpr const char* kIndexSql[] = {
    "CREATE INDEX IF NOT EXISTS messages_undelivered ON messages (id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at + ttl_seconds) "
    "WHERE ttl_seconds > 0",
};
constexpr const char* kPurgeSql =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kCountSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kDrainSql =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr const char* kDrainTimedSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC";
constexpr const char* kMarkSql = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kPeekSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";

// Every row of a SELECT whose columns are id, from_id, body and, when
// `with_created_at`, created_at (else it reads as 0).
constexpr const char* kAllRowsSql =
    "SELECT id, from_id, body, created_at FROM messages ORDER BY id ASC";

Result<std::vector<SpoolRow>, StoreError> select_rows(SqliteConnection& conn, const char* sql,
                                                      bool with_created_at) {
  auto stmt = SqliteStatement::prepare(conn, sql);
  if (!stmt) return Err(std::move(stmt).error());
  std::vector<SpoolRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return Err(std::move(more).error());
    if (!*more) return rows;
    auto id = stmt->column_int64(0);
    if (!id) return Err(std::move(id).error());
    auto from_id = stmt->column_text(1);
    if (!from_id) return Err(std::move(from_id).error());
    auto body = stmt->column_text(2);
    if (!body) return Err(std::move(body).error());
    std::int64_t created_at = 0;
    if (with_created_at) {
      auto created = stmt->column_int64(3);
      if (!created) return Err(std::move(created).error());
      created_at = *created;
    }
    rows.push_back(SpoolRow{*id, std::move(*from_id), std::move(*body), created_at});
  }
}

Result<void, StoreError> mark_delivered(SqliteConnection& conn, std::int64_t id) {
  auto stmt = SqliteStatement::prepare(conn, kMarkSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, id); !r) return r;
  return stmt->run();
}

// The common part of both drains. The rows are read and marked inside one
// write transaction: a failure anywhere rolls every mark back, so a failed
// drain hands over nothing and loses nothing, and the next drain sees all.
Result<std::vector<SpoolRow>, StoreError> drain_rows(SqliteConnection& conn, const char* sql,
                                                     bool with_created_at) {
  if (auto r = purge_expired(conn); !r) return Err(r.error());
  auto transaction = SqliteTransaction::begin_immediate(conn);
  if (!transaction) return Err(std::move(transaction).error());
  auto rows = select_rows(conn, sql, with_created_at);
  if (!rows) return rows;
  for (const SpoolRow& row : *rows) {
    if (auto r = mark_delivered(conn, row.id); !r) return Err(r.error());
  }
  if (auto r = transaction->commit(); !r) return Err(r.error());
  return rows;
}

std::vector<std::string> texts_of(std::vector<SpoolRow> rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (SpoolRow& row : rows) {
    if (row.from_id.empty()) {
      texts.push_back(std::move(row.body));
    } else {
      texts.push_back(kReplyToPrefix + row.from_id + '\n' + row.body);
    }
  }
  return texts;
}

std::vector<DrainedMessage> messages_of(std::vector<SpoolRow> rows) {
  std::vector<DrainedMessage> messages;
  messages.reserve(rows.size());
  for (SpoolRow& row : rows) {
    messages.push_back(DrainedMessage{std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return messages;
}

}  // namespace

Result<SqliteConnection, StoreError> open_spool(std::string_view murl_id, const fs::path& murlery) {
  const fs::path perch = murlery / platform::path_from_utf8(murl_id);
  if (const auto ec = platform::create_private_dirs(perch)) return Err(io_store_error(perch, ec));
  auto conn = open_private_database(perch / kSpoolName);
  if (!conn) return conn;
  if (auto r = conn->execute(kCreateSql); !r) return Err(r.error());
  for (const char* sql : kMigrationSql) ignore_result(conn->execute(sql));
  // Without an index the spool still works, only slower; the next open
  // tries again.
  for (const char* sql : kIndexSql) ignore_result(conn->execute(sql));
  return conn;
}

std::int64_t now_epoch_seconds() { return unix_now_seconds(); }

Result<void, StoreError> purge_expired(SqliteConnection& conn) {
  auto stmt = SqliteStatement::prepare(conn, kPurgeSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, now_epoch_seconds()); !r) return r;
  return stmt->run();
}

Result<void, StoreError> insert_message(SqliteConnection& conn, std::string_view from_id,
                                        std::string_view body) {
  auto stmt = SqliteStatement::prepare(conn, kInsertSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, from_id); !r) return r;
  if (auto r = stmt->bind(2, body); !r) return r;
  if (auto r = stmt->bind(3, now_epoch_seconds()); !r) return r;
  if (auto r = stmt->bind(4, std::int64_t{0}); !r) return r;
  return stmt->run();
}

void mark_has_messages(std::string_view murl_id, const fs::path& murlery) {
  // The marker only signals; the row is stored whether or not it is written.
  (void)platform::write_private_file(murlery / platform::path_from_utf8(murl_id) / kHasMessagesName,
                                     "");
}

Result<void, StoreError> enqueue_message(std::string_view murl_id, std::string_view from_id,
                                         std::string_view body, const fs::path& murlery) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  if (auto r = insert_message(*conn, from_id, body); !r) return r;
  mark_has_messages(murl_id, murlery);
  return {};
}

Result<std::int64_t, StoreError> count_pending(SqliteConnection& conn) {
  auto stmt = SqliteStatement::prepare(conn, kCountSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, now_epoch_seconds()); !r) return Err(r.error());
  auto row = stmt->step();
  if (!row) return Err(std::move(row).error());
  return stmt->column_int64(0);
}

Result<std::int64_t, StoreError> count_pending(std::string_view murl_id, const fs::path& murlery) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  return count_pending(*conn);
}

Result<std::vector<std::string>, StoreError> drain_messages(SqliteConnection& conn) {
  auto rows = drain_rows(conn, kDrainSql, false);
  if (!rows) return Err(std::move(rows).error());
  return texts_of(std::move(*rows));
}

Result<std::vector<std::string>, StoreError> drain_messages(std::string_view murl_id,
                                                            const fs::path& murlery) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  return drain_messages(*conn);
}

Result<std::vector<DrainedMessage>, StoreError> drain_messages_timed(SqliteConnection& conn) {
  auto rows = drain_rows(conn, kDrainTimedSql, true);
  if (!rows) return Err(std::move(rows).error());
  return messages_of(std::move(*rows));
}

Result<std::vector<DrainedMessage>, StoreError> drain_messages_timed(std::string_view murl_id,
                                                                     const fs::path& murlery) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  return drain_messages_timed(*conn);
}

Result<std::vector<SpoolRow>, StoreError> peek_undelivered(std::string_view murl_id,
                                                           const fs::path& murlery) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  if (auto r = purge_expired(*conn); !r) return Err(r.error());
  return select_rows(*conn, kPeekSql, true);
}

Result<std::vector<SpoolRow>, StoreError> list_all_rows(std::string_view murl_id,
                                                        const fs::path& murlery) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  return select_rows(*conn, kAllRowsSql, true);
}

}  // namespace kiv
