#include "common/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kiv {
namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr const char* kJournalModeSql = "PRAGMA journal_mode=WAL";
constexpr auto kLongestPause = std::chrono::milliseconds(16);

StoreError conversion_error(std::string message) {
  return StoreError{StoreError::Kind::conversion, 0, std::move(message)};
}

// Text that SQLite can take as it is: within its length type and well-formed
// UTF-8, so that every text stored can be read back as text again.
std::optional<StoreError> text_problem(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return conversion_error("text too long for SQLite");
  }
  if (!is_valid_utf8(text)) return conversion_error("text is not valid UTF-8");
  return std::nullopt;
}

// Switching a new file to write-ahead logging upgrades a read lock to a write
// lock within one statement; SQLite answers a competing lock there with
// SQLITE_BUSY at once, without its busy handler (waiting while holding the
// read lock could deadlock). When several connections open a fresh file
// together, the switch is therefore retried here, within the same time-out
// that every other statement gets. SQLITE_PROTOCOL is the same kind of race,
// on the shared-memory index's locks (seen under Wine when the file's last
// user was killed and the next one rebuilds the index), and is retried alike.
bool worth_retrying_at_open(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_PROTOCOL;
}

Result<void, StoreError> set_write_ahead_logging(SqliteConnection& conn) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSqliteBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto r = conn.execute(kJournalModeSql);
    if (r || !worth_retrying_at_open(r.error().code) ||
        std::chrono::steady_clock::now() + pause > deadline) {
      return r;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace

std::string to_string(const StoreError& error) {
  switch (error.kind) {
    case StoreError::Kind::sqlite:
      return fmt::format("SQLite error {} ({}): {}", error.code, sqlite3_errstr(error.code),
                         error.message);
    case StoreError::Kind::io:
      return "I/O error: " + error.message;
    case StoreError::Kind::conversion:
      break;
  }
  return "conversion error: " + error.message;
}

StoreError io_store_error(const std::filesystem::path& path, const std::error_code& ec) {
  return StoreError{
      StoreError::Kind::io, 0,
      fmt::format("{}: {}", platform::path_to_utf8(path), to_string(IoError::from_code(ec)))};
}

Result<SqliteConnection, StoreError> SqliteConnection::open(const std::filesystem::path& path,
                                                            SqliteLogging logging) {
  const std::string name = platform::path_to_utf8_for_opening(path);
  if (name.find('\0') != std::string::npos) {
    return Err(conversion_error("database path contains a NUL byte"));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, kOpenFlags, nullptr);
  SqliteConnection conn(db);  // from here on closed on every path
  if (rc != SQLITE_OK) {
    if (db == nullptr) return Err(StoreError{StoreError::Kind::sqlite, rc, sqlite3_errstr(rc)});
    return Err(conn.last_error());
  }
  sqlite3_extended_result_codes(db, 1);
  // The same setting as PRAGMA busy_timeout, without a statement.
  sqlite3_busy_timeout(db, kSqliteBusyTimeoutMs);
  if (logging == SqliteLogging::write_ahead) {
    if (auto r = set_write_ahead_logging(conn); !r) return Err(r.error());
  }
  return conn;
}

std::vector<std::filesystem::path> database_files(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files{path};
  const std::string name = platform::path_to_utf8(path.filename());
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    files.push_back(path.parent_path() / platform::path_from_utf8(name + suffix));
  }
  return files;
}

Result<void, StoreError> SqliteConnection::write_changed_pages() {
  if (sqlite3_db_cacheflush(handle()) != SQLITE_OK) return Err(last_error());
  return {};
}

Result<SqliteConnection, StoreError> open_private_database(const std::filesystem::path& path,
                                                           SqliteLogging logging) {
  // SQLite follows a link in the place of a database (it keeps its side
  // files beside the file the link leads to): a link there, or in the place
  // of a side file, is removed first, so that the store is made anew where
  // it belongs instead of written elsewhere. The listener says so at start.
  for (const auto& file : database_files(path)) (void)platform::remove_link(file);
  // SQLite creates a missing database with the umask's rights and gives its
  // log and shared-memory files the rights of the database, so the file is
  // made owner-only before SQLite first opens it.
  if (const auto ec = platform::create_private_file_if_missing(path)) {
    return Err(io_store_error(path, ec));
  }
  return SqliteConnection::open(path, logging);
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() {
  // Statements are finalised before their connection goes (they are scoped
  // inside it), so close_v2 frees everything at once.
  sqlite3_close_v2(db_);
}

Result<void, StoreError> SqliteConnection::execute(std::string_view sql) {
  auto stmt = SqliteStatement::prepare(*this, sql);
  if (!stmt) return Err(std::move(stmt).error());
  return stmt->run();
}

std::int64_t SqliteConnection::last_insert_rowid() const {
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

std::int64_t SqliteConnection::total_changes() const {
  return static_cast<std::int64_t>(sqlite3_total_changes64(db_));
}

Result<void, StoreError> SqliteConnection::keep_log_at_close() {
  const int rc =
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
  if (rc != SQLITE_OK) return Err(StoreError{StoreError::Kind::sqlite, rc, sqlite3_errstr(rc)});
  return {};
}

StoreError SqliteConnection::last_error() const {
  if (db_ == nullptr) return StoreError{StoreError::Kind::sqlite, SQLITE_NOMEM, "out of memory"};
  return StoreError{StoreError::Kind::sqlite, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

Result<SqliteStatement, StoreError> SqliteStatement::prepare(SqliteConnection& conn,
                                                             std::string_view sql) {
  if (auto problem = text_problem(sql)) return Err(std::move(*problem));
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  SqliteStatement statement(conn, stmt);
  if (rc != SQLITE_OK) return Err(conn.last_error());
  return statement;
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    conn_ = other.conn_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

Result<void, StoreError> SqliteStatement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return Err(conn_->last_error());
  return {};
}

Result<void, StoreError> SqliteStatement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return Err(conn_->last_error());
  return {};
}

Result<void, StoreError> SqliteStatement::bind(int index, std::string_view text) {
  if (auto problem = text_problem(text)) return Err(std::move(*problem));
  // SQLITE_TRANSIENT: SQLite copies the text, so the view may end before the step.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return Err(conn_->last_error());
  }
  return {};
}

Result<bool, StoreError> SqliteStatement::step() {
  // An empty statement (only blanks or a comment) has no handle and no rows.
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(conn_->last_error());
}

Result<void, StoreError> SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return Err(std::move(row).error());
    if (!*row) return {};
  }
}

void SqliteStatement::reset() { sqlite3_reset(stmt_); }

Result<std::int64_t, StoreError> SqliteStatement::column_int64(int index) {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
    return Err(conversion_error(fmt::format("column {} does not hold an integer", index)));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string, StoreError> SqliteStatement::column_text(int index) {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
    return Err(conversion_error(fmt::format("column {} does not hold text", index)));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (size == 0) return std::string();
  if (bytes == nullptr) return Err(conn_->last_error());  // out of memory
  std::string text(bytes, static_cast<std::size_t>(size));
  if (!is_valid_utf8(text)) {
    return Err(conversion_error(fmt::format("column {} is not valid UTF-8", index)));
  }
  return text;
}

Result<std::string, StoreError> SqliteStatement::column_bytes(int index) {
  const int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return std::string();
  // A blob is read as a blob, so that SQLite converts nothing on the way.
  const void* bytes = type == SQLITE_BLOB
                          ? sqlite3_column_blob(stmt_, index)
                          : static_cast<const void*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (size == 0) return std::string();
  if (bytes == nullptr) return Err(conn_->last_error());  // out of memory
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::int64_t SqliteStatement::column_int64_converted(int index) {
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<SqliteTransaction, StoreError> SqliteTransaction::begin_immediate(SqliteConnection& conn) {
  if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return Err(r.error());
  return SqliteTransaction(conn);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

SqliteTransaction::~SqliteTransaction() {
  // Some errors (a full disk, an I/O error) roll the transaction back by
  // themselves; only a transaction still open is rolled back here.
  if (conn_ != nullptr && sqlite3_get_autocommit(conn_->handle()) == 0) {
    ignore_result(conn_->execute("ROLLBACK"));
  }
}

Result<void, StoreError> SqliteTransaction::commit() {
  if (auto r = conn_->execute("COMMIT"); !r) return r;  // the destructor rolls back
  conn_ = nullptr;
  return {};
}

}  // namespace kiv
