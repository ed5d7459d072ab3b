#include "common/registry.h"

#include <sqlite3.h>

#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/diagnostics.h"
#include "common/murlery.h"
#include "platform/process.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateSql =
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, started TEXT NOT NULL, token TEXT, peers TEXT, opening TEXT)";
// A file made before the token existed gains the column here; on a current
// file the statement fails because the column is there already. Programs
// that predate it name their columns and never see it.
constexpr const char* kMigrationSql = "ALTER TABLE agents ADD COLUMN token TEXT";
// Likewise for the column that says a listener takes senders' proofs.
constexpr const char* kPeersMigrationSql = "ALTER TABLE agents ADD COLUMN peers TEXT";
// And for the column that names the opening a listener reads.
constexpr const char* kOpeningMigrationSql = "ALTER TABLE agents ADD COLUMN opening TEXT";
constexpr const char* kRegisterSql =
    "INSERT OR REPLACE INTO agents (id, address, pid, started, token, peers, opening) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// A port belongs to whoever bound it last: a row of another id that still
// names the address points at a listener that is gone.
constexpr const char* kRemoveOthersAtAddressSql =
    "DELETE FROM agents WHERE address = ?1 AND id <> ?2";
constexpr const char* kAddressSql = "SELECT address FROM agents WHERE id = ?1";
constexpr const char* kPidSql = "SELECT pid FROM agents WHERE id = ?1";
constexpr const char* kRowSql =
    "SELECT address, pid, token, peers, opening FROM agents WHERE id = ?1";
constexpr const char* kRemoveSql = "DELETE FROM agents WHERE id = ?1";
constexpr const char* kRemoveIfOwnedSql =
    "DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND address = ?3";
constexpr const char* kRemoveIfPidSql = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

// A value that a statement parameter takes: text, an integer or NULL.
using Param = std::variant<std::string_view, std::int64_t, std::nullptr_t>;

// Runs one statement with its parameters bound as ?1, ?2, ... on `conn`.
Result<void, StoreError> run(SqliteConnection& conn, const char* sql,
                             std::initializer_list<Param> params) {
  auto stmt = SqliteStatement::prepare(conn, sql);
  if (!stmt) return Err(std::move(stmt).error());
  int index = 1;
  for (const Param& param : params) {
    auto bound = std::visit([&](auto value) { return stmt->bind(index, value); }, param);
    if (!bound) return bound;
    ++index;
  }
  return stmt->run();
}

// Opens the registry and runs one statement there.
Result<void, StoreError> open_and_run(const fs::path& murlery, const char* sql,
                                      std::initializer_list<Param> params) {
  auto conn = open_registry(murlery);
  if (!conn) return Err(std::move(conn).error());
  return run(*conn, sql, params);
}

// The first row of `murl_id` that `sql` selects on `conn`, read by `read`
// (which yields an optional): none when there is no row, the error when the
// statement fails. `lacks_schema` tells whether it failed because the file
// lacks the table or a column that `sql` names.
template <class Read>
Result<std::invoke_result_t<Read, SqliteStatement&>, StoreError> lookup_in(SqliteConnection& conn,
                                                                           std::string_view murl_id,
                                                                           const char* sql,
                                                                           Read read,
                                                                           bool& lacks_schema) {
  using Found = std::invoke_result_t<Read, SqliteStatement&>;
  // A lookup changes nothing: closing as the file's last connection, it
  // leaves the log and its index in place for the next sender instead of
  // deleting them (the next write closes as usual and copies the log back).
  ignore_result(conn.keep_log_at_close());
  auto stmt = SqliteStatement::prepare(conn, sql);
  if (!stmt) {
    lacks_schema = (stmt.error().code & 0xff) == SQLITE_ERROR;
    return Err(std::move(stmt).error());
  }
  if (auto bound = stmt->bind(1, murl_id); !bound) return Err(bound.error());
  auto row = stmt->step();
  if (!row) return Err(std::move(row).error());
  if (!*row) return Found();
  return read(*stmt);
}

// The first row of `murl_id` that `sql` selects, read by `read`: none when
// there is no row, the error when the registry cannot be opened or the
// statement fails. A lookup reads the file as its writers keep it, without
// the statements that make the table, add its columns or switch the log
// mode, which each sender would otherwise run for nothing; only a file that
// lacks what the lookup reads (none made yet, or one of an earlier version)
// is opened as a writer opens it, which makes them, and read there.
template <class Read>
Result<std::invoke_result_t<Read, SqliteStatement&>, StoreError> lookup(std::string_view murl_id,
                                                                        const fs::path& murlery,
                                                                        const char* sql,
                                                                        Read read) {
  bool lacks_schema = false;
  {
    auto conn = open_private_database(registry_in(murlery), SqliteLogging::as_found);
    if (!conn) return Err(std::move(conn).error());
    auto found = lookup_in(*conn, murl_id, sql, read, lacks_schema);
    if (found || !lacks_schema) return found;
  }
  auto conn = open_registry(murlery);
  if (!conn) return Err(std::move(conn).error());
  return lookup_in(*conn, murl_id, sql, read, lacks_schema);
}

// The pid in column `index`: none when it is not a 32-bit process id.
std::optional<std::uint32_t> pid_column(SqliteStatement& stmt, int index) {
  const auto value = stmt.column_int64(index);
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

Result<SqliteConnection, StoreError> open_registry(const fs::path& murlery) {
  auto conn = open_private_database(registry_in(murlery));
  if (!conn) return conn;
  if (auto r = conn->execute(kCreateSql); !r) return Err(r.error());
  ignore_result(conn->execute(kMigrationSql));
  ignore_result(conn->execute(kPeersMigrationSql));
  ignore_result(conn->execute(kOpeningMigrationSql));
  return conn;
}

Result<void, StoreError> register_agent(std::string_view murl_id, std::string_view address,
                                        const fs::path& murlery) {
  return register_agent(murl_id, address, {}, murlery);
}

Result<void, StoreError> register_agent(std::string_view murl_id, std::string_view address,
                                        std::string_view token, const fs::path& murlery) {
  return register_agent(murl_id, address, token, {}, murlery);
}

Result<void, StoreError> register_agent(std::string_view murl_id, std::string_view address,
                                        std::string_view token, std::string_view peers,
                                        const fs::path& murlery) {
  return register_agent(murl_id, address, token, peers, {}, murlery);
}

Result<void, StoreError> register_agent(std::string_view murl_id, std::string_view address,
                                        std::string_view token, std::string_view peers,
                                        std::string_view opening, const fs::path& murlery) {
  auto conn = open_registry(murlery);
  if (!conn) return Err(std::move(conn).error());
  const std::string started = local_time_stamp();
  const auto pid = static_cast<std::int64_t>(platform::current_pid());
  const Param token_param = token.empty() ? Param(nullptr) : Param(token);
  const Param peers_param = peers.empty() ? Param(nullptr) : Param(peers);
  const Param opening_param = opening.empty() ? Param(nullptr) : Param(opening);
  if (auto r = run(*conn, kRemoveOthersAtAddressSql, {address, murl_id}); !r) return r;
  return run(
      *conn, kRegisterSql,
      {murl_id, address, pid, std::string_view(started), token_param, peers_param, opening_param});
}

Result<std::optional<AgentRow>, StoreError> lookup_agent(std::string_view murl_id,
                                                         const fs::path& murlery) {
  return lookup(murl_id, murlery, kRowSql, [](SqliteStatement& stmt) -> std::optional<AgentRow> {
    auto address = stmt.column_text(0);
    if (!address) return std::nullopt;
    AgentRow row{std::move(*address), pid_column(stmt, 1), std::nullopt, std::nullopt,
                 std::nullopt};
    // NULL, or anything but text: a listener that gives no answers.
    if (auto token = stmt.column_text(2); token && !token->empty()) row.token = std::move(*token);
    // NULL: a listener that predates senders' proofs.
    if (auto peers = stmt.column_text(3); peers && !peers->empty()) row.peers = std::move(*peers);
    // NULL: a listener that predates the challenge opening.
    if (auto opening = stmt.column_text(4); opening && !opening->empty()) {
      row.opening = std::move(*opening);
    }
    return row;
  });
}

Result<std::optional<std::string>, StoreError> lookup_agent_address(std::string_view murl_id,
                                                                    const fs::path& murlery) {
  return lookup(murl_id, murlery, kAddressSql, [](SqliteStatement& stmt) {
    auto text = stmt.column_text(0);
    return text ? std::optional(std::move(*text)) : std::nullopt;
  });
}

Result<std::optional<std::uint32_t>, StoreError> lookup_agent_pid(std::string_view murl_id,
                                                                  const fs::path& murlery) {
  return lookup(murl_id, murlery, kPidSql,
                [](SqliteStatement& stmt) { return pid_column(stmt, 0); });
}

Result<void, StoreError> remove_agent(std::string_view murl_id, const fs::path& murlery) {
  return open_and_run(murlery, kRemoveSql, {murl_id});
}

Result<void, StoreError> remove_agent_if_owned(std::string_view murl_id, std::uint32_t pid,
                                               std::string_view address, const fs::path& murlery) {
  return open_and_run(murlery, kRemoveIfOwnedSql,
                      {murl_id, static_cast<std::int64_t>(pid), address});
}

Result<void, StoreError> remove_agent_if_pid(std::string_view murl_id, std::uint32_t pid,
                                             const fs::path& murlery) {
  return open_and_run(murlery, kRemoveIfPidSql, {murl_id, static_cast<std::int64_t>(pid)});
}

}  // namespace kiv
