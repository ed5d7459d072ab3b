#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv {

/// The one error of the SQLite stores: SQLite's code and message, a wrapped
/// I/O error, or a value that could not be converted.
struct StoreError {
  enum class Kind { sqlite, io, conversion } kind;
  int code = 0;  // SQLite (extended) result code for Kind::sqlite
  std::string message;
};

/// Readable form naming the kind, the code (for SQLite) and the message.
std::string to_string(const StoreError& error);

/// A StoreError wrapping the I/O error `ec` met at `path`.
StoreError io_store_error(const std::filesystem::path& path, const std::error_code& ec);

/// How long a statement waits for another connection's lock.
inline constexpr int kSqliteBusyTimeoutMs = 5000;

/// What opening a connection does with the file's journal mode.
enum class SqliteLogging {
  /// Switches it to write-ahead logging: every file of ours is kept so.
  write_ahead,
  /// Leaves it as the file has it: for a lookup, which writes nothing (a file
  /// that a writer switched keeps the mode; one that none has is read as it
  /// is), and which so runs no statement of its own for the switch.
  as_found,
};

/// One SQLite connection, closed on destruction. A connection belongs to the
/// thread that opened it (it is opened without SQLite's own mutex).
class SqliteConnection {
 public:
  /// Opens (creating if missing) the database at `path` read-write with URI
  /// names allowed, extended result codes on and a 5000 ms busy time-out,
  /// then (unless `logging` says otherwise) switches to write-ahead logging.
  static Result<SqliteConnection, StoreError> open(
      const std::filesystem::path& path, SqliteLogging logging = SqliteLogging::write_ahead);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  /// Runs one statement without parameters to its end, dropping its rows.
  Result<void, StoreError> execute(std::string_view sql);

  /// Inside a write transaction: writes the pages it has changed so far to
  /// the file (to the log, as frames not yet committed), so that its commit
  /// has only its last frame left to write.
  Result<void, StoreError> write_changed_pages();

  /// The error that SQLite last recorded on this connection.
  StoreError last_error() const;

  /// The row id of the last row that this connection inserted.
  std::int64_t last_insert_rowid() const;

  /// The number of rows that this connection has inserted, changed or
  /// deleted since it was opened.
  std::int64_t total_changes() const;

  /// Makes the close of this connection leave the write-ahead log and the
  /// shared-memory index as they are, even when it is the file's last
  /// connection: the close then neither checkpoints under an exclusive lock
  /// nor deletes the two files.
  Result<void, StoreError> keep_log_at_close();

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

/// Opens the database at `path` like SqliteConnection::open, creating the
/// file owner-only first when it is missing (its log and shared-memory files
/// then get the same rights). A link in the place of the file or of a side
/// file, which SQLite would follow, is removed first.
Result<SqliteConnection, StoreError> open_private_database(
    const std::filesystem::path& path, SqliteLogging logging = SqliteLogging::write_ahead);

/// The database file `path` and the side files SQLite keeps beside it under
/// its name (the log, the shared memory, the rollback journal).
std::vector<std::filesystem::path> database_files(const std::filesystem::path& path);

/// One prepared statement of a connection, finalised on destruction. The
/// connection must outlive it.
class SqliteStatement {
 public:
  static Result<SqliteStatement, StoreError> prepare(SqliteConnection& conn, std::string_view sql);

  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  /// Binds parameter ?`index` (from 1).
  Result<void, StoreError> bind(int index, std::int64_t value);
  Result<void, StoreError> bind(int index, std::string_view text);
  Result<void, StoreError> bind(int index, std::nullptr_t);

  /// Advances: true when a row is ready, false when the statement is done.
  Result<bool, StoreError> step();
  /// Steps to the end, dropping any rows.
  Result<void, StoreError> run();
  /// Makes the statement ready to run again (bindings stay).
  void reset();

  /// Column `index` (from 0) of the current row; a conversion error when it
  /// holds another type (text must also be valid UTF-8).
  Result<std::int64_t, StoreError> column_int64(int index);
  Result<std::string, StoreError> column_text(int index);
  /// Column `index` as the bytes it holds, whatever its type: text and blobs
  /// byte for byte (valid UTF-8 or not), numbers as SQLite writes them, NULL
  /// as nothing.
  Result<std::string, StoreError> column_bytes(int index);
  /// Column `index` as an integer by SQLite's own conversion: text that is
  /// no number, a blob or NULL reads as 0.
  std::int64_t column_int64_converted(int index);

 private:
  SqliteStatement(SqliteConnection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  SqliteConnection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

/// An explicit transaction, rolled back on destruction unless committed.
class SqliteTransaction {
 public:
  /// BEGIN IMMEDIATE: takes the write lock at once (waiting out the busy
  /// time-out), so that nothing read inside can change before the commit.
  static Result<SqliteTransaction, StoreError> begin_immediate(SqliteConnection& conn);

  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  Result<void, StoreError> commit();

 private:
  explicit SqliteTransaction(SqliteConnection& conn) : conn_(&conn) {}
  SqliteConnection* conn_ = nullptr;  // null once committed or rolled back
};

}  // namespace kiv
