#include "common/spool.h"

#include <algorithm>
#include <utility>

#include "common/clock.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/text.h"
#include "platform/fs.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateSql =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0, message_id TEXT)";
// Files made before a column existed gain it here; on a current file every
// statement fails because the column is there already. `message_id` is
// nullable: rows of older writers have none, and writers that name only the
// older columns keep working.
constexpr const char* kMigrationSql[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN message_id TEXT",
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
    "CREATE INDEX IF NOT EXISTS messages_by_message_id ON messages (message_id) "
    "WHERE message_id IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS printed_messages_by_time ON printed_messages (printed_at)",
};
// Whether anything has expired is read first: the DELETE takes the write
// lock even when it deletes nothing, and a purge at every pass would then
// hold it at every pass.
constexpr const char* kAnyExpiredSql =
    "SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1 LIMIT 1";
constexpr const char* kPurgeSql =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// The same for the ids of printed messages kept past kPrintedIdKeptSecs.
constexpr const char* kAnyPrintedIdOutlivedSql =
    "SELECT 1 FROM printed_messages WHERE printed_at < ?1 LIMIT 1";
constexpr const char* kForgetPrintedIdsSql = "DELETE FROM printed_messages WHERE printed_at < ?1";
constexpr const char* kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// A row with a message id goes in only when no row holds that id yet; the
// look and the insert are one statement, so two writers of one id cannot
// both find it missing.
constexpr const char* kInsertOnceSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered, "
    "message_id) SELECT ?1, ?2, ?3, 0, 0, ?4, ?5 "
    "WHERE NOT EXISTS (SELECT 1 FROM messages WHERE message_id = ?5) "
    "AND NOT EXISTS (SELECT 1 FROM printed_messages WHERE message_id = ?5)";
// The ids of messages that the listener printed straight from their frames,
// which left no row in `messages`: a copy that comes later (its sender gave
// up waiting for the answer and spooled it, or sent it again) is known by
// them. A table of its own, so that `messages` holds only what was sent to
// the spool, and older versions, which never read it, are not disturbed.
constexpr const char* kCreatePrintedSql =
    "CREATE TABLE IF NOT EXISTS printed_messages (message_id TEXT PRIMARY KEY, "
    "printed_at INTEGER NOT NULL)";
constexpr const char* kRecordPrintedSql =
    "INSERT OR IGNORE INTO printed_messages (message_id, printed_at) VALUES (?1, ?2)";
constexpr const char* kFindIdSql =
    "SELECT delivered FROM messages WHERE message_id = ?1 "
    "UNION ALL SELECT 1 FROM printed_messages WHERE message_id = ?1 ORDER BY 1 DESC LIMIT 1";
constexpr const char* kMarkIdSql =
    "UPDATE messages SET delivered = 1 WHERE message_id = ?1 AND delivered = 0";
constexpr const char* kCountSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kAnyPendingSql =
    "SELECT 1 FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) LIMIT 1";
// The first of the rows that kCountSql counts, in queue order: one row's
// time, where a MIN over them all reads the time of every waiting row, past
// each one's body.
constexpr const char* kOldestSql =
    "SELECT created_at FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC LIMIT 1";
constexpr const char* kDrainSql =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr const char* kDrainTimedSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC";
// Each waiting row says whether another row of its message id was delivered
// already: the listener then marks it without printing it again.
constexpr const char* kBatchSql =
    "SELECT id, from_id, body, created_at, message_id, message_id IS NOT NULL AND EXISTS "
    "(SELECT 1 FROM messages AS d WHERE d.message_id = m.message_id AND d.delivered = 1 "
    "UNION ALL SELECT 1 FROM printed_messages AS p WHERE p.message_id = m.message_id) "
    "FROM messages AS m WHERE delivered = 0 AND deferred = 0 AND id > ?2 ORDER BY id ASC LIMIT ?1";
constexpr const char* kSendersSql =
    "SELECT DISTINCT from_id FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kMarkSql = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kPeekSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kAllRowsSql =
    "SELECT id, from_id, body, created_at, message_id FROM messages ORDER BY id ASC";

// How a row's text columns are read. Other programs write the spool too, and
// a value that is a blob or not valid UTF-8 must not stop the rows around it.
enum class TextColumns {
  bytes,  // as stored, for a listing that escapes what it shows
  text,   // invalid sequences replaced by U+FFFD, for what is delivered
};

Result<std::string, StoreError> read_text_column(SqliteStatement& stmt, int index,
                                                 TextColumns mode) {
  auto bytes = stmt.column_bytes(index);
  if (!bytes || mode == TextColumns::bytes || is_valid_utf8(*bytes)) return bytes;
  return utf8_lossy(*bytes);
}

// The current row of a SELECT whose columns are id, from_id, body and, when
// `with_created_at`, created_at (else it reads as 0).
Result<SpoolRow, StoreError> read_row(SqliteStatement& stmt, bool with_created_at,
                                      TextColumns mode) {
  auto id = stmt.column_int64(0);
  if (!id) return Err(std::move(id).error());
  auto from_id = read_text_column(stmt, 1, mode);
  if (!from_id) return Err(std::move(from_id).error());
  auto body = read_text_column(stmt, 2, mode);
  if (!body) return Err(std::move(body).error());
  const std::int64_t created_at = with_created_at ? stmt.column_int64_converted(3) : 0;
  return SpoolRow{*id, std::move(*from_id), std::move(*body), created_at};
}

// The message id in column `index` of the current row, when it has one.
Result<void, StoreError> read_message_id(SqliteStatement& stmt, int index, SpoolRow& row) {
  auto message_id = stmt.column_bytes(index);
  if (!message_id) return Err(std::move(message_id).error());
  if (!message_id->empty()) row.message_id = std::move(*message_id);
  return {};
}

// Every row of such a SELECT; with `with_message_id`, its fifth column is
// the message id.
Result<std::vector<SpoolRow>, StoreError> select_rows(SqliteConnection& conn, const char* sql,
                                                      bool with_created_at, TextColumns mode,
                                                      bool with_message_id = false) {
  auto stmt = SqliteStatement::prepare(conn, sql);
  if (!stmt) return Err(std::move(stmt).error());
  std::vector<SpoolRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return Err(std::move(more).error());
    if (!*more) return rows;
    auto row = read_row(*stmt, with_created_at, mode);
    if (!row) return Err(std::move(row).error());
    if (with_message_id) {
      if (auto r = read_message_id(*stmt, 4, *row); !r) return Err(r.error());
    }
    rows.push_back(std::move(*row));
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
  auto rows = select_rows(conn, sql, with_created_at, TextColumns::text);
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
      texts.push_back(std::string(kReplyToPrefix) + row.from_id + '\n' + row.body);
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
  const fs::path perch = perch_in(murlery, murl_id);
  if (const auto ec = platform::create_private_dirs(perch)) return Err(io_store_error(perch, ec));
  if (auto problem = private_dir_problem(perch)) {
    return Err(StoreError{StoreError::Kind::io, 0, std::move(*problem)});
  }
  auto conn = open_private_database(spool_in(perch));
  if (!conn) return conn;
  if (auto r = conn->execute(kCreateSql); !r) return Err(r.error());
  for (const char* sql : kMigrationSql) ignore_result(conn->execute(sql));
  if (auto r = conn->execute(kCreatePrintedSql); !r) return Err(r.error());
  // Without an index the spool still works, only slower; the next open
  // tries again.
  for (const char* sql : kIndexSql) ignore_result(conn->execute(sql));
  return conn;
}

std::int64_t now_epoch_seconds() { return unix_now_seconds(); }

namespace {

// Runs `delete_sql` with `bound` when `any_sql` finds a row it would delete.
Result<void, StoreError> delete_if_any(SqliteConnection& conn, const char* any_sql,
                                       const char* delete_sql, std::int64_t bound) {
  {
    auto any = SqliteStatement::prepare(conn, any_sql);
    if (!any) return Err(std::move(any).error());
    if (auto r = any->bind(1, bound); !r) return r;
    auto found = any->step();
    if (!found) return Err(std::move(found).error());
    if (!*found) return {};
  }
  auto stmt = SqliteStatement::prepare(conn, delete_sql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, bound); !r) return r;
  return stmt->run();
}

}  // namespace

Result<void, StoreError> purge_expired(SqliteConnection& conn) {
  const std::int64_t now = now_epoch_seconds();
  if (auto r = delete_if_any(conn, kAnyExpiredSql, kPurgeSql, now); !r) return r;
  return delete_if_any(conn, kAnyPrintedIdOutlivedSql, kForgetPrintedIdsSql,
                       now - kPrintedIdKeptSecs);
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

Result<Insertion, StoreError> insert_message(SqliteConnection& conn, std::string_view from_id,
                                             std::string_view body,
                                             const std::optional<std::string>& message_id,
                                             bool delivered) {
  if (!message_id && !delivered) {
    if (auto r = insert_message(conn, from_id, body); !r) return Err(r.error());
    return Insertion::inserted;
  }
  auto stmt = SqliteStatement::prepare(conn, kInsertOnceSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, from_id); !r) return Err(r.error());
  if (auto r = stmt->bind(2, body); !r) return Err(r.error());
  if (auto r = stmt->bind(3, now_epoch_seconds()); !r) return Err(r.error());
  if (auto r = stmt->bind(4, std::int64_t{delivered ? 1 : 0}); !r) return Err(r.error());
  auto bound = message_id ? stmt->bind(5, std::string_view(*message_id)) : stmt->bind(5, nullptr);
  if (!bound) return Err(bound.error());
  const std::int64_t before = conn.total_changes();
  if (auto r = stmt->run(); !r) return Err(r.error());
  return conn.total_changes() == before ? Insertion::already_there : Insertion::inserted;
}

Result<void, StoreError> mark_message_id_delivered(SqliteConnection& conn,
                                                   std::string_view message_id) {
  auto stmt = SqliteStatement::prepare(conn, kMarkIdSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, message_id); !r) return r;
  return stmt->run();
}

PrintedMark mark_when_printed(SqliteConnection& conn, const std::vector<std::int64_t>& ids,
                              const std::optional<std::string>& printed_id,
                              const std::function<bool()>& print) {
  auto transaction = SqliteTransaction::begin_immediate(conn);
  if (!transaction) return PrintedMark::not_ready;
  for (const std::int64_t id : ids) {
    if (!mark_delivered(conn, id)) return PrintedMark::not_ready;  // rolled back
  }
  if (printed_id && !record_printed(conn, *printed_id)) return PrintedMark::not_ready;
  // The changed pages go to the log now, and with them whatever the log's
  // first write after a checkpoint does (it starts the log again and flushes
  // its header to disk, which takes milliseconds): the commit after the
  // lines writes its last frame only. Its statement is prepared now too.
  if (!conn.write_changed_pages()) return PrintedMark::not_ready;
  auto commit = SqliteStatement::prepare(conn, "COMMIT");
  if (!commit) return PrintedMark::not_ready;
  if (!print()) return PrintedMark::not_printed;
  if (!commit->step()) return PrintedMark::printed_unmarked;  // rolled back
  return PrintedMark::marked;
}

Result<MessageIdState, StoreError> find_message_id(SqliteConnection& conn,
                                                   std::string_view message_id) {
  auto stmt = SqliteStatement::prepare(conn, kFindIdSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, message_id); !r) return Err(r.error());
  auto row = stmt->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return MessageIdState::absent;
  return stmt->column_int64_converted(0) != 0 ? MessageIdState::delivered : MessageIdState::waiting;
}

Result<void, StoreError> record_printed(SqliteConnection& conn, std::string_view message_id) {
  auto stmt = SqliteStatement::prepare(conn, kRecordPrintedSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, message_id); !r) return r;
  if (auto r = stmt->bind(2, now_epoch_seconds()); !r) return r;
  if (auto r = stmt->run(); !r) return r;
  return mark_message_id_delivered(conn, message_id);
}

void mark_has_messages(std::string_view murl_id, const fs::path& murlery) {
  // The marker only signals; the row is stored whether or not it is written.
  // A link in its place is replaced (the listener says so when it starts).
  (void)write_own_file(has_messages_in(perch_in(murlery, murl_id)), "");
}

Result<void, StoreError> enqueue_message(std::string_view murl_id, std::string_view from_id,
                                         std::string_view body, const fs::path& murlery) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  if (auto r = insert_message(*conn, from_id, body); !r) return r;
  mark_has_messages(murl_id, murlery);
  return {};
}

Result<Insertion, StoreError> enqueue_message(std::string_view murl_id, std::string_view from_id,
                                              std::string_view body,
                                              const std::optional<std::string>& message_id,
                                              const fs::path& murlery) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  auto inserted = insert_message(*conn, from_id, body, message_id);
  if (inserted && *inserted == Insertion::inserted) mark_has_messages(murl_id, murlery);
  return inserted;
}

Result<PendingBacklog, StoreError> pending_backlog(SqliteConnection& conn) {
  auto count = count_pending(conn);
  if (!count) return Err(std::move(count).error());
  PendingBacklog backlog;
  backlog.count = *count;
  auto stmt = SqliteStatement::prepare(conn, kOldestSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, now_epoch_seconds()); !r) return Err(r.error());
  auto row = stmt->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return backlog;
  auto oldest = stmt->column_int64(0);
  if (!oldest) return Err(std::move(oldest).error());
  backlog.oldest = *oldest;
  return backlog;
}

Result<bool, StoreError> any_pending(SqliteConnection& conn) {
  auto stmt = SqliteStatement::prepare(conn, kAnyPendingSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, now_epoch_seconds()); !r) return Err(r.error());
  return stmt->step();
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
  return select_rows(*conn, kPeekSql, true, TextColumns::bytes);
}

Result<SpoolBatch, StoreError> read_pending_batch(SqliteConnection& conn, DrainLimits limits) {
  if (auto r = purge_expired(conn); !r) return Err(r.error());
  auto stmt = SqliteStatement::prepare(conn, kBatchSql);
  if (!stmt) return Err(std::move(stmt).error());
  // One row beyond the limit is asked for, only to learn whether more wait.
  const std::size_t max_rows = std::max<std::size_t>(limits.max_rows, 1);
  if (auto r = stmt->bind(1, static_cast<std::int64_t>(max_rows) + 1); !r) return Err(r.error());
  if (auto r = stmt->bind(2, limits.after_id); !r) return Err(r.error());
  SpoolBatch batch;
  std::size_t bytes = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return Err(std::move(more).error());
    if (!*more) return batch;
    if (batch.rows.size() >= max_rows || bytes >= limits.max_bytes) {
      batch.more = true;
      return batch;
    }
    auto row = read_row(*stmt, true, TextColumns::text);
    if (!row) return Err(std::move(row).error());
    if (auto r = read_message_id(*stmt, 4, *row); !r) return Err(r.error());
    row->delivered_before = stmt->column_int64_converted(5) != 0;
    bytes += row->from_id.size() + row->body.size();
    batch.rows.push_back(std::move(*row));
  }
}

Result<SpoolBatch, StoreError> read_pending_batch(std::string_view murl_id, const fs::path& murlery,
                                                  DrainLimits limits) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  return read_pending_batch(*conn, limits);
}

Result<void, StoreError> mark_delivered(SqliteConnection& conn,
                                        const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto transaction = SqliteTransaction::begin_immediate(conn);
  if (!transaction) return Err(std::move(transaction).error());
  for (const std::int64_t id : ids) {
    if (auto r = mark_delivered(conn, id); !r) return r;
  }
  return transaction->commit();
}

Result<void, StoreError> mark_delivered(std::string_view murl_id, const fs::path& murlery,
                                        const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  return mark_delivered(*conn, ids);
}

Result<std::set<std::string>, StoreError> pending_senders(SqliteConnection& conn) {
  auto stmt = SqliteStatement::prepare(conn, kSendersSql);
  if (!stmt) return Err(std::move(stmt).error());
  if (auto r = stmt->bind(1, now_epoch_seconds()); !r) return Err(r.error());
  std::set<std::string> senders;
  for (;;) {
    auto more = stmt->step();
    if (!more) return Err(std::move(more).error());
    if (!*more) return senders;
    auto sender = read_text_column(*stmt, 0, TextColumns::text);
    if (!sender) return Err(std::move(sender).error());
    if (!sender->empty()) senders.insert(std::move(*sender));
  }
}

Result<std::set<std::string>, StoreError> pending_senders(std::string_view murl_id,
                                                          const fs::path& murlery) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  return pending_senders(*conn);
}

Result<std::vector<SpoolRow>, StoreError> list_all_rows(std::string_view murl_id,
                                                        const fs::path& murlery) {
  auto conn = open_spool(murl_id, murlery);
  if (!conn) return Err(std::move(conn).error());
  return select_rows(*conn, kAllRowsSql, true, TextColumns::text, /*with_message_id=*/true);
}

}  // namespace kiv
