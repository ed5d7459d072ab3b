#include "platform/std_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/platform_test_support.h"
#include "platform/std_output_test_support.h"

namespace kiv::platform {
namespace {
using namespace std::chrono_literals;

// More than the test pipe holds, so that a write of it waits for a reader.
const std::string kMoreThanThePipeHolds(std::size_t{1} << 20, 'x');

// Catches: a watch that cuts short what the output takes, or loses bytes:
// with the stop already raised, writes that fit go out whole and in order.
TEST(StandardOutput, AStopDoesNotCutShortWhatTheOutputTakes) {
  testing::StdoutPipe out;
  std::atomic<bool> stop{true};
  OutputWatch watch(stop);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_EQ(write_standard_output(line, &watch), OutputOutcome::written) << i;
    expected += line;
  }
  EXPECT_EQ(out.read_available(), expected);
}

// Catches: a watch that sleeps through a write that began blocking while
// it was idle (only a kill ends the listener then), and a cancel that
// outlives its write and breaks the next one through the same watch.
TEST(StandardOutput, AStopRaisedWhileAWriteWaitsEndsItAndTheWatchServesOn) {
  testing::StdoutPipe out;
  std::atomic<bool> stop{false};
  OutputWatch watch(stop);
  ASSERT_EQ(write_standard_output("before\n", &watch), OutputOutcome::written);
  // Long enough for the watch to find no write going on and go idle.
  std::this_thread::sleep_for(200ms);
  std::thread raiser([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const OutputOutcome blocked = write_standard_output(kMoreThanThePipeHolds, &watch);
  raiser.join();
  EXPECT_EQ(blocked, OutputOutcome::interrupted);
  const std::string taken = out.read_available();
  ASSERT_TRUE(taken.starts_with("before\n"));
  EXPECT_LT(taken.size(), kMoreThanThePipeHolds.size());

  stop = false;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(write_standard_output("after\n", &watch), OutputOutcome::written) << i;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(out.read_available(), [] {
    std::string after;
    for (int i = 0; i < 20; ++i) after += "after\n";
    return after;
  }());
}

// Catches: a closed output taken for a delivery, or a write that waits for
// a reader that is gone.
TEST(StandardOutput, AClosedOutputIsSaidSoWithAndWithoutAWatch) {
  ignore_broken_pipe_signal();
  testing::StdoutPipe out;
  out.close_reader();
  std::atomic<bool> stop{false};
  OutputWatch watch(stop);
  EXPECT_EQ(write_standard_output("lost\n", &watch), OutputOutcome::closed);
  EXPECT_EQ(write_standard_output("lost\n"), OutputOutcome::closed);
}

// Catches: an output said to take a write at once that then waits for its
// reader (the listener holds the pulse file's lock while it prints so), and
// one never said to take anything again once there is room.
TEST(StandardOutput, TakesAtOnceOnlyWhatFitsNow) {
  testing::StdoutPipe out;
  if (!testing::kIsPosix && !standard_output_takes_at_once(1)) {
    // Windows tells a pipe's room to its writer; Wine says none is left.
    GTEST_SKIP() << "this system does not tell a pipe's writer the room left";
  }
  EXPECT_TRUE(standard_output_takes_at_once(1));
  EXPECT_FALSE(standard_output_takes_at_once(std::size_t{1} << 20)) << "never in one piece";
  // Fill the pipe with pieces it was said to take; a write that would wait
  // is given up after a while, which fails the test instead of hanging it.
  std::atomic<bool> stop{false};
  OutputWatch watch(stop);
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(50ms);
    stop = true;
  });
  const std::string piece(512, 'p');
  int pieces = 0;
  for (; pieces < 10000 && standard_output_takes_at_once(piece.size()); ++pieces) {
    ASSERT_EQ(write_standard_output(piece, &watch), OutputOutcome::written) << pieces;
  }
  stop = true;
  watchdog.join();
  EXPECT_LT(pieces, 10000) << "a full pipe was said to take more";
  EXPECT_EQ(out.read_available().size(), piece.size() * static_cast<std::size_t>(pieces));
  EXPECT_TRUE(standard_output_takes_at_once(piece.size())) << "an emptied pipe has room";
}

}  // namespace
}  // namespace kiv::platform
