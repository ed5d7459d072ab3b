#include "platform/wall_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/net.h"

namespace kiv::platform {
namespace {
using SysClock = std::chrono::system_clock;

// Far more than any ring takes to come, short of a test gone wrong.
constexpr int kRung = 20000;

std::int64_t now_second() {
  return std::chrono::floor<std::chrono::seconds>(SysClock::now().time_since_epoch()).count();
}

// Whether the timer's handle ends a wait of at most `limit_ms`.
bool ends_a_wait(const WallTimer& timer, int limit_ms) {
  return wait_for_input(nullptr, {}, limit_ms, {timer.wait_handle()}).woken;
}

// Milliseconds from now to the start of `second`, at least 1.
int ms_until(std::int64_t second) {
  const auto left = SysClock::time_point(std::chrono::seconds(second)) - SysClock::now();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0 ? static_cast<int>(ms) : 1;
}

// Catches: a timer that rings before its second (an alarm would be seen as
// not due yet, and the wait would spin until it is), one that never ends
// the wait, and one whose ring is not taken (every later wait would end at
// once, without end).
TEST(WallTimer, RingsAtItsSecondAndNotBeforeAndItsRingIsTaken) {
  WallTimer timer;
  ASSERT_NE(timer.wait_handle(), -1);
  const std::int64_t second = now_second() + 1;
  ASSERT_TRUE(timer.ring_at(second));
  EXPECT_EQ(timer.set_to(), second);
  EXPECT_FALSE(ends_a_wait(timer, 0)) << "rang before its second";
  EXPECT_FALSE(timer.rang());
  ASSERT_TRUE(ends_a_wait(timer, kRung)) << "never rang";
  EXPECT_GE(now_second(), second) << "rang before its second";
  EXPECT_TRUE(timer.rang());
  EXPECT_FALSE(timer.set_to()) << "a timer that rang counts as stopped";
  EXPECT_FALSE(ends_a_wait(timer, 0)) << "the ring was taken";
  EXPECT_FALSE(timer.rang()) << "one ring is taken once";
}

// Catches: a timer that still rings at a second it was moved away from or
// stopped at, and one that takes a second already passed as never (a late
// alarm would wait for the next pass).
TEST(WallTimer, AMovedOrStoppedTimerIsQuietAndAPassedSecondRingsAtOnce) {
  WallTimer timer;
  ASSERT_NE(timer.wait_handle(), -1);
  const std::int64_t second = now_second() + 1;
  struct Case {
    const char* what;
    std::optional<std::int64_t> then;
  };
  const Case cases[] = {{"moved a minute on", second + 60}, {"stopped", std::nullopt}};
  for (const Case& c : cases) {
    const std::int64_t first = now_second() + 1;
    ASSERT_TRUE(timer.ring_at(first)) << c.what;
    ASSERT_TRUE(timer.ring_at(c.then)) << c.what;
    EXPECT_EQ(timer.set_to(), c.then) << c.what;
    EXPECT_FALSE(ends_a_wait(timer, ms_until(first) + 200)) << c.what;
    EXPECT_FALSE(timer.rang()) << c.what;
  }
  ASSERT_TRUE(timer.ring_at(now_second() - 5));
  EXPECT_TRUE(ends_a_wait(timer, kRung)) << "a second passed already";
  EXPECT_TRUE(timer.rang());
  // Set again after its ring, even to the same second, it rings again.
  ASSERT_TRUE(timer.ring_at(now_second() - 5));
  EXPECT_TRUE(ends_a_wait(timer, kRung)) << "set again after its ring";
}

}  // namespace
}  // namespace kiv::platform
