#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/sqlite.h"

namespace kiv {

// The spool of a listener is the SQLite file spool.db in its perch
// (murlery/<murl_id>): a first-in-first-out queue that any thread or process
// may feed and that the listener drains. Every operation opens its own
// connection and closes it before it returns.

/// A spool row as listed, in queue order.
struct SpoolRow {
  std::int64_t id;
  std::string from_id;
  std::string body;
  std::int64_t created_at;
};

/// A drained message: its sender (empty for none), its text and its time of
/// insertion in epoch seconds.
struct DrainedMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at;
};

/// Opens the spool of `murl_id`, creating its perch (0700) and its file (0600)
/// when missing, with the table `messages` brought up to date.
Result<SqliteConnection, StoreError> open_spool(std::string_view murl_id,
                                                const std::filesystem::path& murlery);

/// Whole seconds since the Unix epoch; fatal "System clock before UNIX epoch".
std::int64_t now_epoch_seconds();

/// Deletes the rows, delivered or not, whose positive lifetime ended before
/// the current second.
Result<void, StoreError> purge_expired(SqliteConnection& conn);

/// Appends a message to the spool of `murl_id` (an empty `from_id` names no
/// sender), then leaves an empty .has-messages marker in its perch.
Result<void, StoreError> enqueue_message(std::string_view murl_id, std::string_view from_id,
                                         std::string_view body,
                                         const std::filesystem::path& murlery);

/// The number of rows a drain would hand over now; purges nothing.
Result<std::int64_t, StoreError> count_pending(std::string_view murl_id,
                                               const std::filesystem::path& murlery);

/// Purges, then hands over every waiting row in queue order and marks it
/// delivered, all in one transaction: on error nothing is marked. A text with
/// a sender is "__REPLY_TO__:<from_id>\n<body>", without one the bare body.
Result<std::vector<std::string>, StoreError> drain_messages(std::string_view murl_id,
                                                            const std::filesystem::path& murlery);

/// drain_messages, with sender and time of insertion as separate fields.
Result<std::vector<DrainedMessage>, StoreError> drain_messages_timed(
    std::string_view murl_id, const std::filesystem::path& murlery);

// The same operations on a connection already open to a spool (the
// listener's kept connection): no marker is written and nothing is opened.

/// Inserts a message row as enqueue_message does.
Result<void, StoreError> insert_message(SqliteConnection& conn, std::string_view from_id,
                                        std::string_view body);
/// Writes the empty .has-messages marker in the perch of `murl_id`, ignoring
/// failure.
void mark_has_messages(std::string_view murl_id, const std::filesystem::path& murlery);
Result<std::int64_t, StoreError> count_pending(SqliteConnection& conn);
Result<std::vector<std::string>, StoreError> drain_messages(SqliteConnection& conn);
Result<std::vector<DrainedMessage>, StoreError> drain_messages_timed(SqliteConnection& conn);

/// Purges, then lists every undelivered row (deferred ones included) in queue
/// order without marking anything.
Result<std::vector<SpoolRow>, StoreError> peek_undelivered(std::string_view murl_id,
                                                           const std::filesystem::path& murlery);

/// Every row of the spool, delivered ones too, in queue order. Nothing is
/// marked or purged.
Result<std::vector<SpoolRow>, StoreError> list_all_rows(std::string_view murl_id,
                                                        const std::filesystem::path& murlery);

}  // namespace kiv
