#include "platform/fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/test_support.h"

namespace kiv::platform {
namespace {
using namespace std::chrono_literals;

// A replacement is only durable once its directory entry is flushed; a
// directory that cannot be flushed must say so rather than pass for done.
TEST(SyncDirectoryEntry, FlushesAnExistingDirectoryAndRefusesAMissingOne) {
  testing::TempDir dir;
  const auto file = dir.path() / "pulse.json";
  ASSERT_FALSE(write_private_file(file, "[]"));
  EXPECT_FALSE(sync_directory_entry(file));
  EXPECT_TRUE(sync_directory_entry(dir.path() / "gone" / "pulse.json"));
}

// Windows refuses to replace a file that a reader holds open; the
// replacement must outlast a short read instead of failing (a lost alarm).
TEST(ReplaceFile, WaitsOutAReaderThatHoldsTheFile) {
  testing::TempDir dir;
  const auto target = dir.path() / "pulse.json";
  const auto fresh = dir.path() / "pulse.json.tmp";
  ASSERT_FALSE(write_private_file(target, "old"));
  ASSERT_FALSE(write_private_file(fresh, "new"));
  auto reader = std::make_unique<std::ifstream>(target, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::thread letting_go([&] {
    std::this_thread::sleep_for(100ms);
    reader.reset();
  });
  const std::error_code ec = replace_file(fresh, target);
  letting_go.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(testing::slurp(target), "new");
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST(ReplaceFile, MissingSourceIsAnError) {
  testing::TempDir dir;
  ASSERT_FALSE(write_private_file(dir.path() / "b", "kept"));
  const std::error_code ec = replace_file(dir.path() / "a", dir.path() / "b");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(testing::slurp(dir.path() / "b"), "kept");
}

// Catches: a lock that is still held after the wait looking like another
// failure, or a time-out whose text says nothing ("Unknown error" where the C
// runtime has no text for the code).
TEST(FileLock, AWaitThatRunsOutIsATimeOutThatSaysSo) {
  testing::TempDir dir;
  const auto path = dir.path() / "pulse.lock";
  auto holder = FileLock::acquire(path);
  ASSERT_TRUE(holder) << holder.error().message();
  const auto waiter = FileLock::acquire_within(path, std::chrono::milliseconds(20));
  ASSERT_FALSE(waiter) << "a held lock was taken twice";
  EXPECT_EQ(waiter.error(), std::errc::timed_out) << waiter.error().message();
  EXPECT_EQ(waiter.error().message().find("Unknown"), std::string::npos)
      << waiter.error().message();
}

}  // namespace
}  // namespace kiv::platform
