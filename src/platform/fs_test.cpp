#include "platform/fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/test_support.h"
#include "platform/outside_file.h"
#include "platform/owner_lock.h"
#include "platform/platform_test_support.h"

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

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;

// A file of the user's outside the home, which a link planted in the home
// leads to: nothing done to the link may reach it.
struct Victim {
  explicit Victim(const fs::path& dir) : path(dir / "victim.txt") {
    std::ofstream(path, std::ios::binary) << "precious\n";
    perms = fs::status(path).permissions();
  }
  void expect_untouched(const std::string& what) const {
    EXPECT_EQ(testing::slurp(path), "precious\n") << what;
    EXPECT_EQ(fs::status(path).permissions(), perms) << what;
  }
  fs::path path;
  fs::perms perms;
};

// Catches: a marker, a record, a lock or a temporary of the home written,
// truncated, chmod-ed or read through a link that someone planted in its
// place (each of these opened a file of the user's elsewhere).
TEST(OwnFiles, NothingReachesWhatALinkInTheirPlaceLeadsTo) {
  testing::TempDir dir;
  const Victim victim(dir.path());
  struct Case {
    const char* what;
    std::function<std::error_code(const fs::path&)> act;
    std::errc expected;
  };
  const Case cases[] = {
      {"write_private_file", [](const fs::path& p) { return write_private_file(p, "x", true); },
       std::errc::too_many_symbolic_link_levels},
      {"write_new_private_file", [](const fs::path& p) { return write_new_private_file(p, "x"); },
       std::errc::file_exists},
      {"FileLock::acquire",
       [](const fs::path& p) {
         auto lock = FileLock::acquire(p);
         return lock ? std::error_code() : lock.error();
       },
       std::errc::too_many_symbolic_link_levels},
      {"FileLock::acquire_within",
       [](const fs::path& p) {
         auto lock = FileLock::acquire_within(p, std::chrono::milliseconds(0));
         return lock ? std::error_code() : lock.error();
       },
       std::errc::too_many_symbolic_link_levels},
      {"OwnerLock::try_acquire",
       [](const fs::path& p) {
         auto lock = OwnerLock::try_acquire(p);
         if (lock && *lock) (void)(*lock)->write_content("1\n");
         return lock ? std::error_code() : lock.error();
       },
       std::errc::too_many_symbolic_link_levels},
      {"read_own_file",
       [](const fs::path& p) {
         auto text = read_own_file(p, 100);
         return text ? std::error_code() : text.error();
       },
       std::errc::too_many_symbolic_link_levels},
  };
  for (const Case& c : cases) {
    const fs::path link = dir.path() / "planted";
    if (const auto ec = testing::make_symlink(victim.path, link)) {
      if (ec == std::errc::not_supported) GTEST_SKIP() << "no symbolic link can be made here";
      FAIL() << ec.message();
    }
    EXPECT_EQ(c.act(link), c.expected) << c.what;
    victim.expect_untouched(c.what);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << c.what << " left the link";
    fs::remove(link);
  }
}

// Catches: a link removed by following it (its target deleted), or
// anything but a link removed.
TEST(OwnFiles, RemoveLinkRemovesOnlyTheLinkItself) {
  testing::TempDir dir;
  const Victim victim(dir.path());
  const fs::path link = dir.path() / "planted";
  if (const auto ec = testing::make_symlink(victim.path, link)) {
    if (ec == std::errc::not_supported) GTEST_SKIP() << "no symbolic link can be made here";
    FAIL() << ec.message();
  }
  auto removed = remove_link(link);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  victim.expect_untouched("remove_link");
  removed = remove_link(victim.path);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed) << "a regular file is not a link";
  removed = remove_link(dir.path() / "missing");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  victim.expect_untouched("remove_link of the file itself");
}

// Catches: an inbox clean-up that follows a link (the inbox itself a link to
// another directory, or a link among its files) and deletes files there.
TEST(OwnFiles, RemoveRegularFilesFollowsNoLink) {
  testing::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "kept.msg") << "theirs";
  const fs::path inbox = dir.path() / "inbox";
  fs::create_directories(inbox / "sub.msg");
  std::ofstream(inbox / "a.msg") << "ours";
  std::ofstream(inbox / "b.txt") << "ours";
  if (const auto ec = testing::make_symlink(elsewhere / "kept.msg", inbox / "link.msg")) {
    if (ec == std::errc::not_supported) GTEST_SKIP() << "no symbolic link can be made here";
    FAIL() << ec.message();
  }
  const auto pick = [](const fs::path& name) { return name.extension() == ".msg"; };
  EXPECT_FALSE(remove_regular_files(inbox, pick));
  EXPECT_FALSE(fs::exists(inbox / "a.msg"));
  EXPECT_TRUE(fs::exists(inbox / "b.txt"));
  EXPECT_TRUE(fs::is_directory(inbox / "sub.msg"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(inbox / "link.msg")));
  EXPECT_EQ(testing::slurp(elsewhere / "kept.msg"), "theirs");

  const fs::path linked_inbox = dir.path() / "linked-inbox";
  ASSERT_FALSE(testing::make_symlink(elsewhere, linked_inbox));
  EXPECT_TRUE(remove_regular_files(linked_inbox, pick)) << "a linked directory is not listed";
  EXPECT_EQ(testing::slurp(elsewhere / "kept.msg"), "theirs");
}

}  // namespace
}  // namespace kiv::platform
