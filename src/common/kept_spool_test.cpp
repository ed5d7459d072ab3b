#include "common/kept_spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/murlery.h"
#include "common/test_support.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;

class KeptSpoolTest : public testing::HomeTest {
 protected:
  const fs::path murlery = murlery_dir();
  const std::string id = "kept-a";
  KeptSpool spool{id, murlery};

  fs::path file() const { return murlery / platform::path_from_utf8(id) / kSpoolName; }

  std::vector<std::string> undelivered() {
    std::vector<std::string> out;
    auto rows = peek_undelivered(id, murlery);
    EXPECT_TRUE(rows) << to_string(rows.error());
    if (rows) {
      for (const auto& row : *rows) out.push_back(row.body);
    }
    return out;
  }

  std::vector<std::string> drain() {
    auto texts = drain_messages(spool);
    EXPECT_TRUE(texts) << to_string(texts.error());
    return texts ? *texts : std::vector<std::string>{};
  }
};

// What only a connection kept between operations does.
class KeptConnectionTest : public KeptSpoolTest {
 protected:
  void SetUp() override {
    if (!platform::open_files_can_be_removed()) {
      GTEST_SKIP() << "here a file held open keeps others from removing it, so the spool's "
                      "connection is not kept between operations";
    }
  }
};

// Catches: a kept connection that goes on writing into a spool file that was
// deleted or replaced (the message would be lost with the old file), or one
// that goes on reading it (messages sent to the new file would never come).
TEST_F(KeptSpoolTest, DeletedOrReplacedFileIsOpenedAfresh) {
  ASSERT_TRUE(enqueue_message(spool, "", "first"));
  EXPECT_EQ(drain(), std::vector<std::string>{"first"});

  fs::remove_all(murlery / platform::path_from_utf8(id));  // a perch removed by hand
  ASSERT_TRUE(enqueue_message(spool, "", "after removal"));
  EXPECT_EQ(undelivered(), std::vector<std::string>{"after removal"});
  EXPECT_TRUE(fs::exists(murlery / platform::path_from_utf8(id) / kHasMessagesName));
  EXPECT_EQ(drain(), std::vector<std::string>{"after removal"});

  // Another file put in its place: what others write there is read.
  {
    KeptSpool elsewhere("elsewhere", murlery);
    ASSERT_TRUE(enqueue_message(elsewhere, "b", "in the new file"));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(file().string() + suffix, ec);
  }
  fs::rename(murlery / "elsewhere" / kSpoolName, file());
  EXPECT_TRUE(spool.may_have_pending());
  EXPECT_EQ(drain(), std::vector<std::string>{"__REPLY_TO__:b\nin the new file"});
}

// Catches: a skipped drain while rows wait (written by another program, by
// the spool's own connection, or left by a drain that failed), and a drain
// on every pass when nothing has changed.
TEST_F(KeptConnectionTest, DrainIsNeededOnlyAfterACommit) {
  EXPECT_TRUE(spool.may_have_pending());  // nothing known yet
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(spool.may_have_pending());
  EXPECT_FALSE(spool.may_have_pending());

  ASSERT_TRUE(enqueue_message(id, "x", "from another program", murlery));
  EXPECT_TRUE(spool.may_have_pending());
  EXPECT_TRUE(spool.may_have_pending());  // asking twice changes nothing
  EXPECT_EQ(drain(), std::vector<std::string>{"__REPLY_TO__:x\nfrom another program"});
  EXPECT_FALSE(spool.may_have_pending());

  ASSERT_TRUE(enqueue_message(spool, "", "own"));
  EXPECT_TRUE(spool.may_have_pending());
  EXPECT_EQ(drain(), std::vector<std::string>{"own"});
  EXPECT_FALSE(spool.may_have_pending());

  // A drain that fails leaves the rows waiting and asks for another.
  ASSERT_TRUE(enqueue_message(id, "", "kept back", murlery));
  {
    auto blocker = SqliteConnection::open(file());
    ASSERT_TRUE(blocker);
    ASSERT_TRUE(blocker->execute("PRAGMA busy_timeout=0"));
    auto lock = SqliteTransaction::begin_immediate(*blocker);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(spool.connection());
    ASSERT_TRUE((*spool.connection())->execute("PRAGMA busy_timeout=0"));
    EXPECT_FALSE(drain_messages(spool));
  }
  EXPECT_TRUE(spool.may_have_pending());
  ASSERT_TRUE((*spool.connection())->execute("PRAGMA busy_timeout=5000"));
  EXPECT_EQ(drain(), std::vector<std::string>{"kept back"});
}

// Catches: a record of a printed message's id that makes the next idle pass
// read the spool (each proven message would cost a read more), and a spool
// left counting as settled after a record though another program's row
// came.
TEST_F(KeptConnectionTest, ARecordOfAPrintedIdLeavesTheSpoolSettled) {
  EXPECT_TRUE(drain().empty());
  ASSERT_FALSE(spool.may_have_pending());
  ASSERT_TRUE(record_printed(spool, "printed-1"));
  EXPECT_FALSE(spool.may_have_pending()) << "a record";
  EXPECT_EQ(mark_when_printed(spool, {}, std::string("printed-2"), [] { return true; }),
            PrintedMark::marked);
  EXPECT_FALSE(spool.may_have_pending()) << "a record made with its line";
  ASSERT_TRUE(enqueue_message(id, "x", "from another program", murlery));
  ASSERT_TRUE(record_printed(spool, "printed-3"));
  EXPECT_TRUE(spool.may_have_pending()) << "another program's row";
  EXPECT_EQ(drain(), std::vector<std::string>{"__REPLY_TO__:x\nfrom another program"});
}

// Catches: a batch read and printed, then marked, that still leaves the
// next idle pass reading the spool; and one that counts as settling the
// spool though a row came from elsewhere meanwhile, or some of its own rows
// are still unmarked, or more rows waited behind it.
TEST_F(KeptConnectionTest, MarkingAWholeBatchSettlesTheSpoolUnlessSomethingCameMeanwhile) {
  auto ids_of = [](const SpoolBatch& batch) {
    std::vector<std::int64_t> ids;
    for (const SpoolRow& row : batch.rows) ids.push_back(row.id);
    return ids;
  };
  ASSERT_TRUE(enqueue_message(id, "", "one", murlery));
  ASSERT_TRUE(enqueue_message(id, "", "two", murlery));
  auto batch = read_pending_batch(spool);
  ASSERT_TRUE(batch);
  const auto ids = ids_of(*batch);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(mark_delivered(spool, {ids[0]}));
  EXPECT_TRUE(spool.may_have_pending()) << "one row of the batch is still unmarked";
  ASSERT_TRUE(mark_delivered(spool, {ids[1]}));
  EXPECT_FALSE(spool.may_have_pending());

  ASSERT_TRUE(enqueue_message(id, "", "three", murlery));
  batch = read_pending_batch(spool);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(enqueue_message(id, "", "came meanwhile", murlery));
  ASSERT_TRUE(mark_delivered(spool, ids_of(*batch)));
  EXPECT_TRUE(spool.may_have_pending());
  batch = read_pending_batch(spool);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->rows.size(), 1u);
  EXPECT_EQ(batch->rows[0].body, "came meanwhile");
  ASSERT_TRUE(mark_delivered(spool, ids_of(*batch)));
  EXPECT_FALSE(spool.may_have_pending());

  // A batch with rows behind it settles nothing.
  for (const char* body : {"a", "b", "c"}) ASSERT_TRUE(enqueue_message(id, "", body, murlery));
  batch = read_pending_batch(spool, DrainLimits{2, kDrainBatchBytes});
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->more);
  ASSERT_TRUE(mark_delivered(spool, ids_of(*batch)));
  EXPECT_TRUE(spool.may_have_pending());
  EXPECT_EQ(undelivered(), std::vector<std::string>{"c"});
}

// Catches: an idle pass that trusts a quiet write-ahead log too far: a
// commit by a program that opens and closes the spool, by a writer that
// keeps its connection, and one written after a checkpoint emptied the log
// (written again from its start) must each be seen at the next pass, however
// long the spool was quiet before.
TEST_F(KeptConnectionTest, ACommitAfterAQuietStretchIsSeenAtTheNextPass) {
  EXPECT_TRUE(drain().empty());
  auto writer = open_spool(id, murlery);
  ASSERT_TRUE(writer) << to_string(writer.error());
  const struct {
    const char* body;
    std::function<Result<void, StoreError>()> commit;
  } cases[] = {
      {"from a program that closes",
       [&] { return enqueue_message(id, "", "from a program that closes", murlery); }},
      {"from a writer that stays",
       [&] { return insert_message(*writer, "", "from a writer that stays"); }},
      {"after an emptied log",
       [&]() -> Result<void, StoreError> {
         if (auto r = writer->execute("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return r;
         return insert_message(*writer, "", "after an emptied log");
       }},
  };
  for (const auto& c : cases) {
    for (int pass = 0; pass < 20; ++pass) ASSERT_FALSE(spool.may_have_pending()) << c.body;
    const auto committed = c.commit();
    ASSERT_TRUE(committed) << c.body << ": " << to_string(committed.error());
    EXPECT_TRUE(spool.may_have_pending()) << c.body;
    EXPECT_EQ(drain(), std::vector<std::string>{c.body});
  }
}

// Catches: idle passes that create and delete the log and shared-memory
// files (a connection closed as the file's last one checkpoints and deletes
// both, and the next pass creates them again), or that write the log.
TEST_F(KeptSpoolTest, IdlePassesCreateDeleteAndWriteNoFile) {
  const auto idle_pass = [&] {
    // What the listener's idle pass does with its spool.
    if (!spool.may_have_pending()) return;
    auto batch = read_pending_batch(spool);
    ASSERT_TRUE(batch) << to_string(batch.error());
    EXPECT_TRUE(batch->rows.empty());
  };
  ASSERT_TRUE(enqueue_message(spool, "", "m"));
  EXPECT_EQ(drain(), std::vector<std::string>{"m"});
  // The close after a write may have checkpointed and removed the log, as
  // any program's does; the pass after it opens the files again.
  idle_pass();
  const fs::path perch = murlery / platform::path_from_utf8(id);
  const fs::path wal = file().string() + "-wal";
  const fs::path shm = file().string() + "-shm";
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(perch)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  const auto names_before = entries();
  EXPECT_TRUE(names_before.count(wal.filename().string()));
  EXPECT_TRUE(names_before.count(shm.filename().string()));
  const auto perch_before = platform::file_stamp(perch);
  const auto wal_before = platform::file_stamp(wal);
  const auto shm_before = platform::file_stamp(shm);
  ASSERT_TRUE(perch_before && wal_before && shm_before);
  for (int pass = 0; pass < 5; ++pass) idle_pass();
  EXPECT_EQ(entries(), names_before);
  const auto perch_after = platform::file_stamp(perch);
  const auto wal_after = platform::file_stamp(wal);
  const auto shm_after = platform::file_stamp(shm);
  ASSERT_TRUE(perch_after && wal_after && shm_after);
  EXPECT_EQ(perch_after->mtime_ns, perch_before->mtime_ns);
  EXPECT_EQ(wal_after->inode, wal_before->inode);
  EXPECT_EQ(wal_after->size, wal_before->size);
  EXPECT_EQ(wal_after->mtime_ns, wal_before->mtime_ns);
  // The shared-memory index is rebuilt by the first connection to open
  // the file, so only its identity is the same.
  EXPECT_EQ(shm_after->inode, shm_before->inode);
}

// Catches: a hold that lets the connection go between operations where each
// operation closes it otherwise (a fired alarm's row and the mark of its line
// would each open the spool, and the close after the row would checkpoint
// between the row and the print), and one that never lets it go (the perch
// could not be removed by hand while the listener idles).
TEST_F(KeptSpoolTest, AHoldKeepsTheConnectionUntilItEnds) {
  const fs::path wal = file().string() + "-wal";
  std::optional<std::int64_t> row;
  {
    KeptSpool::Hold hold(spool);
    auto written = enqueue_message(spool, "", "held");
    ASSERT_TRUE(written) << to_string(written.error());
    row = *written;
    EXPECT_TRUE(entry_exists(wal)) << "the connection was closed after the row";
    ASSERT_TRUE(mark_delivered(spool, {*row}));
    EXPECT_TRUE(entry_exists(wal)) << "the connection was closed after the mark";
  }
  // A connection closed as the file's last one after a write checkpoints
  // and removes the log; a kept one leaves it.
  EXPECT_EQ(entry_exists(wal), platform::open_files_can_be_removed())
      << "the hold's end did not let the connection go";
  EXPECT_TRUE(undelivered().empty());
}

// Catches: a log that only grows while the listener alone writes its spool.
// A connection that never checkpoints at its close leaves the copying back
// to the checkpoints of commits, but where each operation opens the file as
// its first connection, the rebuilt index counts nothing as copied back, and
// the log never starts again from its beginning.
TEST_F(KeptSpoolTest, LogStaysWithinTheBoundOfTheAutomaticCheckpoints) {
  std::int64_t page_size = 0;
  std::int64_t checkpoint_pages = 0;
  {
    auto conn = open_spool(id, murlery);
    ASSERT_TRUE(conn) << to_string(conn.error());
    for (auto [pragma, value] : {std::pair{"PRAGMA page_size", &page_size},
                                 std::pair{"PRAGMA wal_autocheckpoint", &checkpoint_pages}}) {
      auto stmt = SqliteStatement::prepare(*conn, pragma);
      ASSERT_TRUE(stmt) << pragma;
      const auto row = stmt->step();
      ASSERT_TRUE(row && *row) << pragma;
      *value = stmt->column_int64(0).value();
    }
  }
  ASSERT_GT(checkpoint_pages, 0);
  // Each round writes some 30 pages, so that the rounds together write the
  // checkpoints' bound nearly twice over.
  const std::string body(96 * 1024, 'x');
  const fs::path wal = file().string() + "-wal";
  std::int64_t largest = 0;
  for (int round = 0; round < 60; ++round) {
    ASSERT_TRUE(enqueue_message(spool, "", body));
    ASSERT_EQ(drain().size(), 1u);
    if (const auto stamp = platform::file_stamp(wal)) largest = std::max(largest, stamp->size);
  }
  // The log's header, and its frames up to the bound plus the commit that
  // crosses it (the body's pages and a few more).
  const std::int64_t round_pages = static_cast<std::int64_t>(body.size()) / page_size + 16;
  const std::int64_t frame = 24 + page_size;
  EXPECT_LE(largest, 32 + (checkpoint_pages + round_pages) * frame);
}

}  // namespace
}  // namespace kiv
