#include "common/perch_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/murlery.h"
#include "common/test_support.h"

namespace kiv {
namespace {

// Catches: a takeover request written in place, which the owner (looking at
// every pass) can find empty or cut short, and then names no requester.
TEST(TakeoverRequest, AReaderNeverFindsAHalfWrittenRequest) {
  testing::TempDir dir;
  const auto perch = dir.path();
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      if (const auto request = read_takeover_request(takeover_request_in(perch))) {
        ++seen;
        if (!request->pid || *request->pid != 4242) ++torn;
      }
      // Windows refuses to replace a file while it is open: a reader that
      // never pauses would keep the writer out altogether, as the owner,
      // which looks once a pass, never does.
      if (!testing::kIsPosix) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_FALSE(write_takeover_request(perch, new_takeover_token(4242)));
  }
  done = true;
  reader.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << seen.load() << " requests read";
  const auto last = read_takeover_request(takeover_request_in(perch));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->pid, 4242u);
}

}  // namespace
}  // namespace kiv
