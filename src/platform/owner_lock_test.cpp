#include "platform/owner_lock.h"

#include <gtest/gtest.h>

#include <future>

#include "common/test_support.h"
#include "platform/outside_file.h"

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;

class OwnerLockTest : public ::testing::Test {
 protected:
  kiv::testing::TempDir dir;
  const fs::path path = dir.path() / "owner.lock";

  OwnerLock must_take() const {
    auto lock = OwnerLock::try_acquire(path);
    EXPECT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock && lock->has_value()) << "the lock was not free";
    return std::move(**lock);
  }
  bool free_for_another() const {
    auto lock = OwnerLock::try_acquire(path);
    EXPECT_TRUE(lock) << lock.error().message();
    return lock && lock->has_value();
  }
  bool held() const {
    const auto held = owner_lock_held(path);
    EXPECT_TRUE(held) << held.error().message();
    return held && *held;
  }
};

// Listeners of one perch may be threads of one process (the check
// executable's): a lock that only excluded other processes would let two of
// them own one perch.
TEST_F(OwnerLockTest, HolderExcludesEveryOtherHandleUntilItLetsGo) {
  {
    OwnerLock lock = must_take();
    EXPECT_TRUE(held());
    EXPECT_FALSE(free_for_another());
    // Another thread fares no better than this one.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return free_for_another(); }).get());
    OwnerLock moved = std::move(lock);
    EXPECT_FALSE(free_for_another()) << "moving the lock released it";
  }
  EXPECT_FALSE(held());
  EXPECT_TRUE(free_for_another());
}

TEST_F(OwnerLockTest, OthersReadWhatTheHolderWrote) {
  OwnerLock lock = must_take();
  ASSERT_FALSE(lock.write_content("123456\n"));
  ASSERT_FALSE(lock.write_content("42\n"));  // shorter: nothing of the old text stays
  const auto text = read_outside_file(path, 64);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "42\n");
}

TEST_F(OwnerLockTest, KeptLockOutlivesItsObject) {
  must_take().keep_until_exit();
  EXPECT_TRUE(held());
  EXPECT_FALSE(free_for_another());
}

// Looking at a perch must not leave files behind.
TEST_F(OwnerLockTest, MissingLockFileIsFreeAndStaysMissing) {
  EXPECT_FALSE(held());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kiv::platform
