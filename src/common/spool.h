#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/protocol.h"
#include "common/sqlite.h"

namespace kiv {

// The spool of a listener is the SQLite file spool.db in its perch
// (murlery/<murl_id>): a first-in-first-out queue that any thread or process
// may feed and that the listener drains. Every operation opens its own
// connection and closes it before it returns.

/// A spool row as listed, in queue order. Listings give its text columns as
/// stored (another program may have written bytes that are not UTF-8); what
/// is handed over for delivery is valid UTF-8, with U+FFFD for bad bytes.
struct SpoolRow {
  std::int64_t id;
  std::string from_id;
  std::string body;
  std::int64_t created_at;
  /// The sender's id of the message (none for rows of older writers). Read
  /// by read_pending_batch and list_all_rows only.
  std::optional<std::string> message_id{};
  /// Whether another row of the same message id was delivered already, so
  /// that this one is a copy the agent has seen. Read by read_pending_batch.
  bool delivered_before = false;
};

/// What an insert of a message with an id did.
enum class Insertion {
  inserted,
  already_there,  // a row of that message id was in the spool: nothing was written
};

/// Where the message id stands in a spool.
enum class MessageIdState {
  absent,
  waiting,    // a row of it waits to be delivered
  delivered,  // a row of it was delivered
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

/// How long the id of a message printed straight from its frame is kept
/// (see record_printed): a copy of the message comes from its own sender,
/// which spools it within seconds when no answer came, from a script that
/// sends again with the same --id (an unconfirmed send, a job run again the
/// next day), or from a bridge's redelivery, within minutes. A week covers
/// them all, and bounds the record to a week of such messages.
inline constexpr std::int64_t kPrintedIdKeptSecs = std::int64_t{7} * 24 * 60 * 60;

/// Deletes the rows, delivered or not, whose positive lifetime ended before
/// the current second, and the ids of printed messages recorded more than
/// kPrintedIdKeptSecs ago. Takes the write lock only when there are such
/// rows.
Result<void, StoreError> purge_expired(SqliteConnection& conn);

/// Appends a message to the spool of `murl_id` (an empty `from_id` names no
/// sender), then leaves an empty .has-messages marker in its perch.
Result<void, StoreError> enqueue_message(std::string_view murl_id, std::string_view from_id,
                                         std::string_view body,
                                         const std::filesystem::path& murlery);

/// enqueue_message for a message with an id: nothing is written when a row
/// of `message_id` is in the spool already, delivered or not (and no marker
/// then). Without an id it is enqueue_message.
Result<Insertion, StoreError> enqueue_message(std::string_view murl_id, std::string_view from_id,
                                              std::string_view body,
                                              const std::optional<std::string>& message_id,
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

/// The most that one batch of the listener's drain holds: a larger backlog is
/// delivered over several batches, so that none needs more memory than this.
inline constexpr std::size_t kDrainBatchRows = 256;
inline constexpr std::size_t kDrainBatchBytes = std::size_t{8} << 20;

struct DrainLimits {
  std::size_t max_rows = kDrainBatchRows;    // at least one row is always taken
  std::size_t max_bytes = kDrainBatchBytes;  // of from_id and body; the row that
                                             // crosses it is the batch's last
  std::int64_t after_id = 0;                 // only rows behind this one
};

/// The first waiting rows of a spool, and whether more wait behind them.
struct SpoolBatch {
  std::vector<SpoolRow> rows;
  bool more = false;
};

/// Purges, then reads the first waiting rows in queue order within `limits`,
/// without marking them: a row leaves the waiting set only through
/// mark_delivered, once it has been handed on.
Result<SpoolBatch, StoreError> read_pending_batch(std::string_view murl_id,
                                                  const std::filesystem::path& murlery,
                                                  DrainLimits limits = {});

/// The distinct non-empty senders of the rows that count_pending counts.
Result<std::set<std::string>, StoreError> pending_senders(std::string_view murl_id,
                                                          const std::filesystem::path& murlery);

/// Marks the rows `ids` delivered, all in one transaction: on error none is.
Result<void, StoreError> mark_delivered(std::string_view murl_id,
                                        const std::filesystem::path& murlery,
                                        const std::vector<std::int64_t>& ids);

// The same operations on a connection already open to a spool (the
// listener's kept connection): no marker is written and nothing is opened.

/// Inserts a message row as enqueue_message does.
Result<void, StoreError> insert_message(SqliteConnection& conn, std::string_view from_id,
                                        std::string_view body);
/// Inserts a message row, with `message_id` when given (see the
/// enqueue_message that takes one), marked delivered when `delivered` (the
/// record of a message that reached the agent another way).
Result<Insertion, StoreError> insert_message(SqliteConnection& conn, std::string_view from_id,
                                             std::string_view body,
                                             const std::optional<std::string>& message_id,
                                             bool delivered = false);
/// Records that the message `message_id` was printed straight from its
/// frame: the id is kept (in a table of its own, `messages` is not
/// touched), and rows of it already in the spool (its sender gave up waiting
/// and spooled it) are marked delivered.
Result<void, StoreError> record_printed(SqliteConnection& conn, std::string_view message_id);
/// How mark_when_printed went.
enum class PrintedMark {
  not_ready,         // the mark could not be made ready: `print` was not run
  not_printed,       // `print` said its lines did not all go out: nothing is marked
  marked,            // printed, and marked in the same step
  printed_unmarked,  // printed, but the commit failed: the caller marks again
};
/// Marks the rows `ids` delivered and records `printed_id` (when given, as
/// record_printed does) in one transaction that is made ready before
/// `print` runs and committed as soon as it says its lines went out (rolled
/// back otherwise). Between the last line and the mark there is then only
/// the commit's own write to the log: a process killed there shows the lines
/// again at the next start (none is ever lost), one killed anywhere else
/// shows them once. The write lock is held while `print` runs, so it must
/// not wait. Another writer's lock is waited for as by every statement: the
/// lines wait meanwhile (printing them first would leave a kill the whole
/// wait to fall into).
PrintedMark mark_when_printed(SqliteConnection& conn, const std::vector<std::int64_t>& ids,
                              const std::optional<std::string>& printed_id,
                              const std::function<bool()>& print);
/// Marks every waiting row of `message_id` delivered.
Result<void, StoreError> mark_message_id_delivered(SqliteConnection& conn,
                                                   std::string_view message_id);
/// Where `message_id` stands in the spool.
Result<MessageIdState, StoreError> find_message_id(SqliteConnection& conn,
                                                   std::string_view message_id);
/// Writes the empty .has-messages marker in the perch of `murl_id`, ignoring
/// failure.
void mark_has_messages(std::string_view murl_id, const std::filesystem::path& murlery);
Result<std::int64_t, StoreError> count_pending(SqliteConnection& conn);
/// Whether count_pending would count anything, from the first such row alone.
Result<bool, StoreError> any_pending(SqliteConnection& conn);
/// What count_pending counts, and when the first of it in queue order was
/// stored (none when nothing waits); purges nothing.
struct PendingBacklog {
  std::int64_t count = 0;
  std::optional<std::int64_t> oldest;
};
Result<PendingBacklog, StoreError> pending_backlog(SqliteConnection& conn);
Result<std::vector<std::string>, StoreError> drain_messages(SqliteConnection& conn);
Result<std::vector<DrainedMessage>, StoreError> drain_messages_timed(SqliteConnection& conn);
Result<SpoolBatch, StoreError> read_pending_batch(SqliteConnection& conn, DrainLimits limits = {});
Result<std::set<std::string>, StoreError> pending_senders(SqliteConnection& conn);
Result<void, StoreError> mark_delivered(SqliteConnection& conn,
                                        const std::vector<std::int64_t>& ids);

/// Purges, then lists every undelivered row (deferred ones included) in queue
/// order without marking anything.
Result<std::vector<SpoolRow>, StoreError> peek_undelivered(std::string_view murl_id,
                                                           const std::filesystem::path& murlery);

/// Every row of the spool, delivered ones too, in queue order, with its
/// message id. Nothing is marked or purged.
Result<std::vector<SpoolRow>, StoreError> list_all_rows(std::string_view murl_id,
                                                        const std::filesystem::path& murlery);

}  // namespace kiv
