#include "platform/dir_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "common/test_support.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/net.h"
#include "platform/platform_test_support.h"

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far more than any change takes to be told, short of a test gone wrong.
constexpr int kTold = 5000;

// Whether the watch's handles end a wait of at most `limit_ms`.
bool ends_a_wait(const DirectoryWatch& watch, int limit_ms = kTold) {
  return wait_for_input(nullptr, {}, limit_ms, watch.wait_handles()).woken;
}

// One thing done in the watched folder, named for the failure message.
struct DirAct {
  const char* what;
  std::function<void()> act;
};

// Catches: a change that the watch does not tell of or that does not end
// the listener's wait (a stop request or a spooled message would wait for
// the next safety pass), and a watch that wakes its owner for a mere read
// (every look of the listener would wake it again, without end).
TEST(DirectoryWatch, EachChangeEndsTheWaitAndAReadDoesNot) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "marker";
  ASSERT_FALSE(write_private_file(file, "x"));
  DirectoryWatch watch = DirectoryWatch::start({{dir.path()}});
  ASSERT_TRUE(watch.watching());
  EXPECT_FALSE(watch.changed_since_last_look()) << "nothing happened since the start";
  (void)read_file(file);
  (void)file_stamp(file);
  EXPECT_FALSE(ends_a_wait(watch, 300)) << "a read is no change";
  EXPECT_FALSE(watch.changed_since_last_look()) << "a read is no change";
  const DirAct cases[] = {
      {"a file created", [&] { ASSERT_FALSE(write_private_file(dir.path() / "new", "")); }},
      {"a file written", [&] { std::ofstream(file, std::ios::app) << "more"; }},
      {"a file renamed", [&] { fs::rename(dir.path() / "new", dir.path() / "renamed"); }},
      {"a file replaced by a rename",
       [&] {
         ASSERT_FALSE(write_private_file(dir.path() / "tmp", "y"));
         fs::rename(dir.path() / "tmp", file);
       }},
      {"a file deleted", [&] { fs::remove(dir.path() / "renamed"); }},
      {"a folder made", [&] { fs::create_directory(dir.path() / "sub"); }},
  };
  for (const DirAct& c : cases) {
    c.act();
    EXPECT_TRUE(ends_a_wait(watch)) << c.what;
    EXPECT_TRUE(watch.changed_since_last_look()) << c.what;
    EXPECT_TRUE(watch.watching()) << c.what;
  }
}

// Catches: a folder watched for its entries only (the drop folder, the
// parent of a folder still to come) that wakes the listener for every write
// to a file there, such as its own output, without end; and one that misses
// the entry it waits for.
TEST(DirectoryWatch, AFolderWatchedForItsEntriesIgnoresWrites) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "listener.log";
  ASSERT_FALSE(write_private_file(log, "x"));
  DirectoryWatch watch = DirectoryWatch::start({{dir.path(), /*contents=*/false}});
  ASSERT_TRUE(watch.watching());
  for (int i = 0; i < 3; ++i) std::ofstream(log, std::ios::app) << "a status line\n";
  EXPECT_FALSE(ends_a_wait(watch, 300)) << "a write";
  EXPECT_FALSE(watch.changed_since_last_look()) << "a write";
  fs::create_directory(dir.path() / ".claude");
  EXPECT_TRUE(ends_a_wait(watch)) << "the folder to watch came";
  EXPECT_TRUE(watch.changed_since_last_look());
}

// Catches: news that names the wrong entry, folder or change (the listener
// would take someone's removal of its idle marker for its own, or miss a
// stop request among its own writes), and writes in a folder watched for
// its entries only that are told all the same. Where the system names no
// entry (Windows), the folder with a change is told instead.
TEST(DirectoryWatch, TheNewsNamesEachEntryItsFolderAndWhatBecameOfIt) {
  using Change = DirectoryWatch::EntryChange;
  testing::TempDir dir;
  const fs::path perch = dir.path() / "perch";
  const fs::path drops = dir.path() / "drops";
  fs::create_directories(perch);
  fs::create_directories(drops);
  const fs::path kept = perch / "kept";
  ASSERT_FALSE(write_private_file(kept, ""));
  ASSERT_FALSE(write_private_file(drops / "log", ""));
  DirectoryWatch watch = DirectoryWatch::start({{perch}, {drops, /*contents=*/false}});
  ASSERT_TRUE(watch.watching());
  struct Case {
    const char* what;
    std::function<void()> act;
    std::size_t folder;
    // What the news holds, in order (a write may be told more than once);
    // nothing at all when empty.
    std::vector<std::pair<std::string, Change>> told;
  };
  const Case cases[] = {
      {"a link made",
       [&] { ASSERT_FALSE(link_file(kept, perch / "shown")); },
       0,
       {{"shown", Change::came}}},
      {"a link removed",
       [&] { ASSERT_FALSE(remove_file(perch / "shown")); },
       0,
       {{"shown", Change::went}}},
      {"a link made and removed",
       [&] {
         ASSERT_FALSE(link_file(kept, perch / "shown"));
         ASSERT_FALSE(remove_file(perch / "shown"));
       },
       0,
       {{"shown", Change::came}, {"shown", Change::went}}},
      {"a file written",
       [&] { std::ofstream(kept, std::ios::app) << "x"; },
       0,
       {{"kept", Change::written}}},
      {"a file renamed",
       [&] {
         ASSERT_FALSE(write_private_file(perch / "tmp", ""));
         // All of its news, also what Wine tells a little late.
         do {
           (void)watch.take_news();
         } while (ends_a_wait(watch, 200));
         fs::rename(perch / "tmp", perch / ".stop");
       },
       0,
       {{"tmp", Change::went}, {".stop", Change::came}}},
      {"a file made in the folder of entries",
       [&] { std::ofstream(drops / "signoff"); },
       1,
       {{"signoff", Change::came}}},
      {"a file written in the folder of entries",
       [&] { std::ofstream(drops / "log", std::ios::app) << "a line\n"; },
       1,
       {}},
  };
  for (const Case& c : cases) {
    c.act();
    // The changes told, one for each run of equal ones (a write is told
    // by each event it sends). Under Wine the news may come a little after
    // the change (its server reads the system's news of it first): it is
    // gathered until all is told or a wait ends without more.
    std::vector<std::pair<std::string, Change>> told;
    bool any = false;
    do {
      const DirectoryWatch::News news = watch.take_news();
      EXPECT_FALSE(news.lost) << c.what;
      EXPECT_TRUE(news.unnamed.empty()) << c.what;
      any = any || news.any();
      for (const DirectoryWatch::EntryNews& entry : news.entries) {
        EXPECT_EQ(entry.folder, c.folder) << c.what << ": " << entry.name;
        const std::pair<std::string, Change> one{entry.name.string(), entry.change};
        if (told.empty() || told.back() != one) told.push_back(one);
      }
    } while (told.size() < c.told.size() && ends_a_wait(watch));
    if (c.told.empty()) {
      EXPECT_FALSE(any || ends_a_wait(watch, 200)) << c.what;
      continue;
    }
    EXPECT_EQ(told, c.told) << c.what;
  }
}

// Catches: a watch that goes quiet for good once a folder it follows is
// gone (a pulse folder made anew would never be seen again), one that
// claims to follow a folder it could not watch, and, on Linux, one whose
// overflowed queue passes for no news.
TEST(DirectoryWatch, AFolderGoneOrNeverThereOrNewsLostCountsAsLost) {
  testing::TempDir dir;
  const fs::path kept = dir.path() / "kept";
  const fs::path gone = dir.path() / "gone";
  fs::create_directories(kept);
  fs::create_directories(gone);

  DirectoryWatch never = DirectoryWatch::start({{kept}, {dir.path() / "missing"}});
  EXPECT_FALSE(never.watching());
  for (int look = 0; look < 3; ++look) EXPECT_TRUE(never.changed_since_last_look());
  DirectoryWatch none;
  EXPECT_FALSE(none.watching());
  EXPECT_TRUE(none.changed_since_last_look());

  if (!testing::kIsPosix) GTEST_SKIP() << "Windows keeps a watched folder until its watch ends";
  DirectoryWatch watch = DirectoryWatch::start({{kept}, {gone}});
  ASSERT_TRUE(watch.watching());
  fs::remove(gone);
  EXPECT_TRUE(ends_a_wait(watch));
  EXPECT_TRUE(watch.changed_since_last_look());
  EXPECT_FALSE(watch.watching());
  EXPECT_TRUE(watch.changed_since_last_look()) << "lost stays lost";

  // More news than the system queues for one watcher, none taken meanwhile:
  // writes and permission changes by turns, which the system cannot fold
  // into one another.
  const fs::path file = kept / "file";
  std::ofstream out(file);
  DirectoryWatch flooded = DirectoryWatch::start({{kept}});
  ASSERT_TRUE(flooded.watching());
  const std::string limit = testing::slurp("/proc/sys/fs/inotify/max_queued_events");
  const int events = limit.empty() ? 16384 : std::stoi(limit);
  for (int i = 0; i <= events / 2; ++i) {
    out << 'x' << std::flush;
    fs::permissions(file, i % 2 == 0 ? fs::perms::owner_all : fs::perms::owner_read);
  }
  EXPECT_TRUE(flooded.changed_since_last_look());
  EXPECT_FALSE(flooded.watching()) << "an overflow loses news";
}

// Catches: an interrupt that does not end the listener's wait (a Ctrl-C or
// a service manager's stop would be seen only at the next safety pass, and
// on Windows after the few seconds the system gives), and a slot taken
// anew that finds the wake of an earlier holder's interrupt still standing.
TEST(InterruptSlot, AnInterruptEndsTheWaitAndANewHolderStartsQuiet) {
  for (int round = 0; round < 2; ++round) {
    auto slot = InterruptSlot::acquire();
    ASSERT_TRUE(slot.has_value());
    ASSERT_NE(slot->wait_handle(), -1);
    EXPECT_FALSE(wait_for_input(nullptr, {}, 100, {slot->wait_handle()}).woken) << round;
    raise_interrupt();
    EXPECT_TRUE(wait_for_input(nullptr, {}, kTold, {slot->wait_handle()}).woken) << round;
    EXPECT_TRUE(slot->interrupted());
  }
}

}  // namespace
}  // namespace kiv::platform
