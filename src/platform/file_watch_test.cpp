#include "platform/file_watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/test_support.h"
#include "platform/fs.h"
#include "platform/platform_test_support.h"

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;

// One thing done to the watched file, named for the failure message.
struct FileAct {
  const char* what;
  std::function<void()> act;
};

// Catches: a look that misses what another handle did to the file (a spool
// commit would wait unseen), and one that reports writes when nothing
// happened (every idle pass would read the spool again).
TEST(FileWriteWatch, ReportsEachKindOfWriteOnceAndNothingElse) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  const FileAct cases[] = {
      {"data appended", [&] { std::ofstream(file, std::ios::app) << "frame"; }},
      {"data written in place", [&] { std::ofstream(file, std::ios::in | std::ios::out) << "x"; }},
      {"a handle open for writing closed unused",
       [&] { std::ofstream(file, std::ios::in | std::ios::out).close(); }},
      {"the file truncated", [&] { fs::resize_file(file, 0); }},
  };
  ASSERT_FALSE(write_private_file(file, "header"));
  FileWriteWatch watch = FileWriteWatch::start(file);
  ASSERT_EQ(watch.watching(), testing::kIsPosix) << "Linux tells of writes to a file";
  if (!watch.watching()) {
    for (int look = 0; look < 3; ++look) EXPECT_TRUE(watch.written_since_last_look());
    return;
  }
  EXPECT_FALSE(watch.written_since_last_look()) << "nothing happened since the start";
  (void)read_file(file);
  EXPECT_FALSE(watch.written_since_last_look()) << "a read is no write";
  for (const FileAct& c : cases) {
    c.act();
    EXPECT_TRUE(watch.written_since_last_look()) << c.what;
    EXPECT_FALSE(watch.written_since_last_look()) << c.what << ", looked at twice";
  }
}

// Catches: a watch that goes quiet once its file is renamed or removed,
// though a new file at the path may now take the writes; and a watch that
// answers for a file it never watched.
TEST(FileWriteWatch, AFileGoneOrNeverThereReportsWritesForever) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  const FileAct cases[] = {
      {"renamed away", [&] { fs::rename(file, dir.path() / "old-log"); }},
      {"removed", [&] { fs::remove(file); }},
      {"replaced",
       [&] {
         ASSERT_FALSE(write_private_file(dir.path() / "new-log", "new"));
         ASSERT_FALSE(replace_file(dir.path() / "new-log", file));
       }},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(write_private_file(file, "header"));
    FileWriteWatch watch = FileWriteWatch::start(file);
    (void)watch.written_since_last_look();
    c.act();
    for (int look = 0; look < 3; ++look) EXPECT_TRUE(watch.written_since_last_look()) << c.what;
    EXPECT_FALSE(watch.watching()) << c.what;
    std::error_code ec;
    fs::remove(file, ec);
  }
  FileWriteWatch missing = FileWriteWatch::start(dir.path() / "never");
  FileWriteWatch none;
  for (FileWriteWatch* watch : {&missing, &none}) {
    EXPECT_FALSE(watch->watching());
    EXPECT_TRUE(watch->written_since_last_look());
    EXPECT_TRUE(watch->written_since_last_look());
  }
}

}  // namespace
}  // namespace kiv::platform

namespace kiv::platform {
namespace {

// Catches: a wait that sleeps its whole bound though another process wrote
// (a message for the bridge would wait that long), and one that reports a
// write when nothing came.
TEST(FileWriteWatch, AWaitEndsAtAWriteAndOnlyThen) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "log";
  ASSERT_FALSE(write_private_file(file, "header"));
  FileWriteWatch watch = FileWriteWatch::start(file);
  if (!watch.watching()) {
    EXPECT_TRUE(watch.wait_for_write(std::chrono::milliseconds(20)));
    return;
  }
  EXPECT_FALSE(watch.wait_for_write(std::chrono::milliseconds(50))) << "nothing was written";
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ofstream(file, std::ios::app) << "frame";
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.wait_for_write(std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "the wait went on past the write";
  writer.join();
}

}  // namespace
}  // namespace kiv::platform
