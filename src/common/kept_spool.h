#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "platform/file_watch.h"
#include "platform/fs.h"

namespace kiv {

/// A listener's own spool, with one connection kept for the listener's whole
/// run instead of one opened for every operation (every other program opens
/// the spool per operation). What keeps it true to the file:
/// - before each use the file at the spool's path is compared (device and
///   inode) with the one the connection reads, and a file deleted or
///   replaced meanwhile is opened afresh, so that nothing is written to or
///   waited for in a file that nobody reads any more;
/// - SQLite's data version of the connection tells whether any other
///   connection has committed since the last drain, so that an idle pass
///   reads nothing when nothing can be waiting;
/// - while the write-ahead log has not been written to since the spool was
///   last found settled, even the data version is not read (every commit
///   writes to the log), but for every few passes.
/// Where a file held open cannot be removed by others (Windows), the
/// connection is closed after each operation instead, so that the perch can
/// still be removed by hand; every operation then opens the spool anew. The
/// size and time of the file and of its log, taken before a read that found
/// nothing waiting, then stand for the data version: while both stay the
/// same, nothing is opened to tell that nothing waits.
/// Belongs to the thread that uses it, like every connection.
class KeptSpool {
 public:
  KeptSpool() = default;
  KeptSpool(std::string murl_id, std::filesystem::path murlery);
  KeptSpool(KeptSpool&&) noexcept = default;
  KeptSpool& operator=(KeptSpool&&) noexcept = default;
  KeptSpool(const KeptSpool&) = delete;
  KeptSpool& operator=(const KeptSpool&) = delete;
  ~KeptSpool();

  const std::string& murl_id() const { return murl_id_; }
  const std::filesystem::path& murlery() const { return murlery_; }

  /// The connection to the file now at the spool's path: opened at the first
  /// use, and again when the file was deleted or replaced since.
  Result<SqliteConnection*, StoreError> connection();

  /// False only when nothing can be waiting: the last drain through this
  /// connection left no row waiting, nothing was written through it since,
  /// nobody else has committed to the file since, and it is the same file.
  bool may_have_pending();

  /// While it lives, the connection stays open from one operation to the
  /// next where it is otherwise closed after each (Windows), and it is
  /// closed when the hold ends: for a few operations that should follow one
  /// another closely, such as a fired alarm's row and the mark of its
  /// printed line. Does nothing where the connection is kept anyway. The
  /// spool must outlive it.
  class Hold {
   public:
    explicit Hold(KeptSpool& spool) : spool_(spool) { ++spool_.holds_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (--spool_.holds_ == 0) spool_.done();
    }

   private:
    KeptSpool& spool_;
  };

  /// Whether the last may_have_pending looked and found nothing waiting and
  /// nothing written, and nothing went through this connection since: a
  /// caller that knows by other means that nobody wrote to the spool's files
  /// since may then take it that nothing waits. Never where the connection
  /// lasts one operation.
  bool found_quiet() const { return conn_ && settled_version_ && quiet_; }

  /// When may_have_pending says "maybe" again though nothing was written:
  /// where stamps stand in for the data version and the last was too fresh
  /// to trust. The caller's wait should end by then. None most of the time.
  std::optional<std::chrono::system_clock::time_point> look_again_at() const;

 private:
  // The operations below keep the bookkeeping through KeptSpoolBook, which
  // only their own file knows.
  friend struct KeptSpoolBook;

  /// Whether the file that the connection reads is still the one at the
  /// spool's path.
  bool still_current() const;
  /// The data version to remember when a drain succeeds (none when it cannot
  /// be read), the drain's outcome, and that the spool was written through
  /// this connection.
  std::optional<std::int64_t> data_version();
  void drained(std::optional<std::int64_t> version_before);
  void wrote() {
    unsettle();
    unmarked_.clear();
  }
  /// A batch that held every waiting row was read at `version_before`: once
  /// all of `ids` are marked through this connection, the spool is settled
  /// at that version.
  void read_all_waiting(std::optional<std::int64_t> version_before, std::vector<std::int64_t> ids);
  /// `ids` were marked delivered through this connection.
  void marked(const std::vector<std::int64_t>& ids);
  /// The end of one operation: lets go of the file where holding it would
  /// keep others from removing it.
  void done();
  void close();
  void settle(std::optional<std::int64_t> version) {
    settled_version_ = version;
    quiet_ = false;
    settled_files_.reset();
  }
  void unsettle() { settle(std::nullopt); }

  std::string murl_id_;
  std::filesystem::path murlery_;
  std::filesystem::path file_;
  // Heap-held so that the statement's pointer to it survives a move; the
  // statement is declared after it and goes first.
  std::unique_ptr<SqliteConnection> conn_;
  std::unique_ptr<SqliteStatement> data_version_;
  std::optional<platform::FileStamp> identity_;  // of the file conn_ reads
  std::optional<std::int64_t> settled_version_;  // after a drain that left nothing
  // Where the connection lasts one operation: the size and time of the file
  // and its log, as the last data version's look found them, and as a drain
  // that left nothing found them (none: they tell nothing).
  // Each also says until when (system clock, in ns) it is too fresh to be
  // trusted: a file written just before may be written again within the
  // same tick of the clock without a change of size or time.
  struct FilesStamp {
    std::optional<platform::FileStamp> file;
    std::optional<platform::FileStamp> log;
    std::int64_t fresh_until_ns = 0;
    bool same_files(const FilesStamp& other) const {
      return file == other.file && log == other.log;
    }
  };
  FilesStamp files_stamp() const;
  std::optional<FilesStamp> looked_files_;
  std::optional<FilesStamp> settled_files_;
  // Writes to the write-ahead log of the file conn_ reads, and whether the
  // last look at the data version found the spool still settled, with the
  // passes answered without a look since.
  platform::FileWriteWatch log_watch_;
  bool quiet_ = false;
  int unlooked_passes_ = 0;
  // Holds that keep the connection past the end of each operation.
  int holds_ = 0;
  // The rows of the last batch that held everything waiting, not yet marked,
  // and the version it was read at.
  std::optional<std::int64_t> unmarked_version_;
  std::vector<std::int64_t> unmarked_;
};

/// enqueue_message through the kept connection. A file replaced while the
/// row went in gets the row again, so that it lands where the listener reads.
/// Gives the row's id.
Result<std::int64_t, StoreError> enqueue_message(KeptSpool& spool, std::string_view from_id,
                                                 std::string_view body);
/// The same for a message with an id (see the spool's enqueue_message that
/// takes one): the row's id, or none when a row of `message_id` was there
/// already and nothing was written. `delivered` stores the record of a
/// message that reached the agent another way.
Result<std::optional<std::int64_t>, StoreError> enqueue_message(
    KeptSpool& spool, std::string_view from_id, std::string_view body,
    const std::optional<std::string>& message_id, bool delivered = false);
/// That enqueue_message without the .has-messages marker, for a caller that
/// writes the marker itself (mark_has_messages) once it has a moment.
Result<std::optional<std::int64_t>, StoreError> insert_message(
    KeptSpool& spool, std::string_view from_id, std::string_view body,
    const std::optional<std::string>& message_id, bool delivered = false);
Result<MessageIdState, StoreError> find_message_id(KeptSpool& spool, std::string_view message_id);
/// record_printed through the kept connection.
Result<void, StoreError> record_printed(KeptSpool& spool, std::string_view message_id);
Result<std::int64_t, StoreError> count_pending(KeptSpool& spool);
Result<bool, StoreError> any_pending(KeptSpool& spool);
Result<std::vector<std::string>, StoreError> drain_messages(KeptSpool& spool);
Result<std::vector<DrainedMessage>, StoreError> drain_messages_timed(KeptSpool& spool);
/// read_pending_batch through the kept connection. Only a batch that found
/// nothing waiting counts as a drain that left the spool settled.
Result<SpoolBatch, StoreError> read_pending_batch(KeptSpool& spool, DrainLimits limits = {});
Result<void, StoreError> mark_delivered(KeptSpool& spool, const std::vector<std::int64_t>& ids);
/// mark_when_printed through the kept connection, without a flush to disk
/// (as mark_delivered).
PrintedMark mark_when_printed(KeptSpool& spool, const std::vector<std::int64_t>& ids,
                              const std::optional<std::string>& printed_id,
                              const std::function<bool()>& print);
Result<std::set<std::string>, StoreError> pending_senders(KeptSpool& spool);

}  // namespace kiv
