#include "common/kept_spool.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/murlery.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// A file deleted or replaced while a row went in is tried once more; one
// replaced again at once is left to the caller, which keeps the message.
constexpr int kInsertTries = 2;

// While the log stays unwritten, the data version is still read at every
// eighth pass (4 s at the default pass): a writer that keeps its connection
// open after a commit sends no close, and the commit's last write to the log
// may come just before the look that then finds the data version unchanged.
constexpr int kPassesWithoutLook = 7;

// Where a file held open cannot be removed by others, the connection lasts
// one operation only.
bool closes_after_each_operation() { return !platform::open_files_can_be_removed(); }

// A file written this shortly before its stamp was taken may be written
// again within the same tick of the system's clock, leaving size and time
// as they were (a log reused from its start keeps its size): until then the
// stamp is only trusted for so long, and a look afterwards reads the spool.
constexpr std::int64_t kFreshStampNs = 1'000'000'000;

std::int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool same_file(const std::optional<platform::FileStamp>& a,
               const std::optional<platform::FileStamp>& b) {
  return a && b && a->device == b->device && a->inode == b->inode;
}

}  // namespace

KeptSpool::KeptSpool(std::string murl_id, fs::path murlery)
    : murl_id_(std::move(murl_id)),
      murlery_(std::move(murlery)),
      file_(spool_in(perch_in(murlery_, murl_id_))) {}

KeptSpool::~KeptSpool() = default;

void KeptSpool::close() {
  // Where every operation opens the spool anew, the stamps of a settled
  // spool outlive the connection: they are what tells between operations.
  std::optional<FilesStamp> files = std::move(settled_files_);
  log_watch_ = {};
  data_version_.reset();
  conn_.reset();
  identity_.reset();
  unsettle();
  unmarked_version_.reset();
  unmarked_.clear();
  if (closes_after_each_operation()) settled_files_ = std::move(files);
}

bool KeptSpool::still_current() const {
  return conn_ && same_file(identity_, platform::file_stamp(file_));
}

Result<SqliteConnection*, StoreError> KeptSpool::connection() {
  if (still_current()) return conn_.get();
  close();
  auto conn = open_spool(murl_id_, murlery_);
  if (!conn) return Err(std::move(conn).error());
  conn_ = std::make_unique<SqliteConnection>(std::move(*conn));
  identity_ = platform::file_stamp(file_);
  // The log exists while a connection is open; one kept between operations
  // can skip reading the data version while nobody writes to it.
  if (!closes_after_each_operation()) {
    fs::path log = file_;
    log += "-wal";
    log_watch_ = platform::FileWriteWatch::start(log);
  }
  return conn_.get();
}

KeptSpool::FilesStamp KeptSpool::files_stamp() const {
  fs::path log = file_;
  log += "-wal";
  FilesStamp stamp{platform::file_size_and_time(file_), platform::file_size_and_time(log)};
  const std::int64_t now = wall_now_ns();
  for (const auto& one : {stamp.file, stamp.log}) {
    if (one && now - one->mtime_ns < kFreshStampNs) {
      stamp.fresh_until_ns = std::max(stamp.fresh_until_ns, one->mtime_ns + kFreshStampNs);
    }
  }
  return stamp;
}

std::optional<std::int64_t> KeptSpool::data_version() {
  // Taken before the read, as the version is: a commit after it changes
  // the stamp.
  if (closes_after_each_operation()) looked_files_ = files_stamp();
  if (!conn_) return std::nullopt;
  if (!data_version_) {
    auto stmt = SqliteStatement::prepare(*conn_, "PRAGMA data_version");
    if (!stmt) return std::nullopt;
    data_version_ = std::make_unique<SqliteStatement>(std::move(*stmt));
  }
  data_version_->reset();
  const auto row = data_version_->step();
  if (!row || !*row) return std::nullopt;
  auto version = data_version_->column_int64(0);
  data_version_->reset();  // ends the read, so that no snapshot stays open
  if (!version) return std::nullopt;
  return *version;
}

void KeptSpool::done() {
  if (!closes_after_each_operation() || holds_ > 0) return;
  // A close as the file's last connection checkpoints under an exclusive
  // lock and deletes the log and its index, which the next operation then
  // creates again. After an operation that only read, both are left as they
  // are, so that idle passes create and delete nothing. One that wrote
  // closes as usual: every first connection to the file rebuilds the index
  // with nothing counted as copied back, so that the log would never start
  // again from its beginning and would only grow.
  if (conn_ && conn_->total_changes() == 0) ignore_result(conn_->keep_log_at_close());
  close();
}

void KeptSpool::drained(std::optional<std::int64_t> version_before) {
  settle(version_before);
  if (version_before) settled_files_ = std::exchange(looked_files_, std::nullopt);
  unmarked_version_.reset();
  unmarked_.clear();
}

// The connection's own commits leave its data version as it is, so the
// version read before the batch still tells whether anyone else has
// written since: once every row of that batch is marked, nothing waits
// unless the version has moved.
void KeptSpool::read_all_waiting(std::optional<std::int64_t> version_before,
                                 std::vector<std::int64_t> ids) {
  unsettle();
  unmarked_version_ = version_before;
  unmarked_ = std::move(ids);
  if (!unmarked_version_) unmarked_.clear();
}

void KeptSpool::marked(const std::vector<std::int64_t>& ids) {
  if (unmarked_.empty()) return;
  std::erase_if(unmarked_, [&](std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  });
  if (unmarked_.empty()) settle(unmarked_version_);
}

bool KeptSpool::may_have_pending() {
  if (closes_after_each_operation()) {
    if (!settled_files_ || !files_stamp().same_files(*settled_files_)) return true;
    return settled_files_->fresh_until_ns != 0 && wall_now_ns() >= settled_files_->fresh_until_ns;
  }
  if (!settled_version_ || !still_current()) return true;
  // The look at the log comes first, so that a write after it is seen at
  // the next pass.
  const bool written = log_watch_.written_since_last_look();
  if (quiet_ && !written && unlooked_passes_ < kPassesWithoutLook) {
    ++unlooked_passes_;
    return false;
  }
  const auto version = data_version();
  const bool pending = !version || *version != *settled_version_;
  // A look that a write prompted may have come before the commit was
  // visible; only one that followed no write lets the spool count as quiet.
  quiet_ = !pending && !written;
  unlooked_passes_ = 0;
  return pending;
}

std::optional<std::chrono::system_clock::time_point> KeptSpool::look_again_at() const {
  if (!settled_files_ || settled_files_->fresh_until_ns == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(settled_files_->fresh_until_ns)));
}

// The kept spool's bookkeeping, for the operations of this file alone.
struct KeptSpoolBook {
  static bool still_current(const KeptSpool& spool) { return spool.still_current(); }
  static std::optional<std::int64_t> data_version(KeptSpool& spool) { return spool.data_version(); }
  static void drained(KeptSpool& spool, std::optional<std::int64_t> version_before) {
    spool.drained(version_before);
  }
  static void wrote(KeptSpool& spool) { spool.wrote(); }
  static void read_all_waiting(KeptSpool& spool, std::optional<std::int64_t> version_before,
                               std::vector<std::int64_t> ids) {
    spool.read_all_waiting(version_before, std::move(ids));
  }
  static void marked(KeptSpool& spool, const std::vector<std::int64_t>& ids) { spool.marked(ids); }
  static void done(KeptSpool& spool) { spool.done(); }
};
using Book = KeptSpoolBook;

Result<std::optional<std::int64_t>, StoreError> insert_message(
    KeptSpool& spool, std::string_view from_id, std::string_view body,
    const std::optional<std::string>& message_id, bool delivered) {
  std::optional<std::int64_t> row_id;
  for (int attempt = 1;; ++attempt) {
    auto conn = spool.connection();
    if (!conn) return Err(std::move(conn).error());
    auto inserted = insert_message(**conn, from_id, body, message_id, delivered);
    if (!inserted) {
      Book::done(spool);
      return Err(std::move(inserted).error());
    }
    row_id.reset();
    if (*inserted == Insertion::inserted) {
      row_id = (*conn)->last_insert_rowid();
      Book::wrote(spool);
    }
    if (Book::still_current(spool)) break;
    if (attempt == kInsertTries) {
      Book::done(spool);
      return Err(StoreError{StoreError::Kind::io, 0,
                            "the spool file was replaced while a message went in"});
    }
  }
  Book::done(spool);
  return row_id;
}

Result<std::optional<std::int64_t>, StoreError> enqueue_message(
    KeptSpool& spool, std::string_view from_id, std::string_view body,
    const std::optional<std::string>& message_id, bool delivered) {
  auto row = insert_message(spool, from_id, body, message_id, delivered);
  if (row && *row && !delivered) mark_has_messages(spool.murl_id(), spool.murlery());
  return row;
}

Result<std::int64_t, StoreError> enqueue_message(KeptSpool& spool, std::string_view from_id,
                                                 std::string_view body) {
  auto row = enqueue_message(spool, from_id, body, std::nullopt);
  if (!row) return Err(std::move(row).error());
  return **row;  // without an id a row always goes in
}

Result<void, StoreError> record_printed(KeptSpool& spool, std::string_view message_id) {
  auto conn = spool.connection();
  if (!conn) return Err(std::move(conn).error());
  auto recorded = record_printed(**conn, message_id);
  // A record adds no waiting row (it only marks one of its id delivered):
  // a settled spool stays settled.
  Book::done(spool);
  return recorded;
}

Result<MessageIdState, StoreError> find_message_id(KeptSpool& spool, std::string_view message_id) {
  auto conn = spool.connection();
  if (!conn) return Err(std::move(conn).error());
  auto state = find_message_id(**conn, message_id);
  Book::done(spool);
  return state;
}

Result<bool, StoreError> any_pending(KeptSpool& spool) {
  auto conn = spool.connection();
  if (!conn) return Err(std::move(conn).error());
  auto any = any_pending(**conn);
  Book::done(spool);
  return any;
}

Result<std::int64_t, StoreError> count_pending(KeptSpool& spool) {
  auto conn = spool.connection();
  if (!conn) return Err(std::move(conn).error());
  auto count = count_pending(**conn);
  Book::done(spool);
  return count;
}

namespace {

// A drain remembers the data version read before it began: a commit by
// anyone else after that point changes it, so none is overlooked.
template <typename Drain>
auto drain_through(KeptSpool& spool, Drain drain)
    -> decltype(drain(std::declval<SqliteConnection&>())) {
  auto conn = spool.connection();
  if (!conn) return Err(std::move(conn).error());
  const auto version = Book::data_version(spool);
  auto result = drain(**conn);
  Book::drained(spool, result ? version : std::nullopt);
  Book::done(spool);
  return result;
}

}  // namespace

Result<std::vector<std::string>, StoreError> drain_messages(KeptSpool& spool) {
  return drain_through(spool, [](SqliteConnection& conn) { return drain_messages(conn); });
}

Result<std::vector<DrainedMessage>, StoreError> drain_messages_timed(KeptSpool& spool) {
  return drain_through(spool, [](SqliteConnection& conn) { return drain_messages_timed(conn); });
}

Result<SpoolBatch, StoreError> read_pending_batch(KeptSpool& spool, DrainLimits limits) {
  auto conn = spool.connection();
  if (!conn) return Err(std::move(conn).error());
  const auto version = Book::data_version(spool);
  auto batch = read_pending_batch(**conn, limits);
  // Rows read are not yet handed on: the spool is settled when none waits,
  // or once a batch that took every waiting row is marked.
  if (batch && !batch->rows.empty() && !batch->more) {
    std::vector<std::int64_t> ids;
    ids.reserve(batch->rows.size());
    for (const SpoolRow& row : batch->rows) ids.push_back(row.id);
    Book::read_all_waiting(spool, version, std::move(ids));
  } else {
    Book::drained(spool, batch && batch->rows.empty() ? version : std::nullopt);
  }
  Book::done(spool);
  return batch;
}

Result<void, StoreError> mark_delivered(KeptSpool& spool, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto conn = spool.connection();
  if (!conn) return Err(std::move(conn).error());
  // The listener marks each row as soon as it is printed. A mark needs no
  // flush to disk: a process that is killed loses none of its commits, and
  // what a power loss undoes is a message shown again, never one lost.
  ignore_result((*conn)->execute("PRAGMA synchronous = NORMAL"));
  auto marked = mark_delivered(**conn, ids);
  ignore_result((*conn)->execute("PRAGMA synchronous = FULL"));
  if (marked) Book::marked(spool, ids);
  Book::done(spool);
  return marked;
}

PrintedMark mark_when_printed(KeptSpool& spool, const std::vector<std::int64_t>& ids,
                              const std::optional<std::string>& printed_id,
                              const std::function<bool()>& print) {
  auto conn = spool.connection();
  if (!conn) return PrintedMark::not_ready;
  ignore_result((*conn)->execute("PRAGMA synchronous = NORMAL"));
  const PrintedMark mark = mark_when_printed(**conn, ids, printed_id, print);
  ignore_result((*conn)->execute("PRAGMA synchronous = FULL"));
  // The record of `printed_id` adds no waiting row either.
  if (mark == PrintedMark::marked) Book::marked(spool, ids);
  Book::done(spool);
  return mark;
}

Result<std::set<std::string>, StoreError> pending_senders(KeptSpool& spool) {
  auto conn = spool.connection();
  if (!conn) return Err(std::move(conn).error());
  auto senders = pending_senders(**conn);
  Book::done(spool);
  return senders;
}

}  // namespace kiv
