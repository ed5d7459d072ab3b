#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "common/test_support.h"

namespace kiv::platform {
namespace {

bool same_moment(const LocalTime& a, const LocalTime& b) {
  return a.offset_seconds == b.offset_seconds && a.fields.tm_year == b.fields.tm_year &&
         a.fields.tm_yday == b.fields.tm_yday && a.fields.tm_hour == b.fields.tm_hour &&
         a.fields.tm_min == b.fields.tm_min && a.fields.tm_sec == b.fields.tm_sec &&
         a.fields.tm_isdst == b.fields.tm_isdst;
}

// A listener's threads all stamp their records with local time. Without TZ
// (the host's own zone, as a listener mostly runs) every call sets the zone
// up anew; two threads doing so at once must neither race in that set-up nor
// see each other's half-made zone.
TEST(LocalTime, ThreadsAskingAtOnceSeeWhatOneThreadSees) {
  testing::ScopedEnv tz("TZ", std::nullopt);
  // Moments a quarter of a year apart, summer and winter alike.
  std::vector<std::int64_t> moments;
  for (std::int64_t t = 1767225600; moments.size() < 16; t += 7'889'400) moments.push_back(t);
  std::vector<LocalTime> expected;
  for (const std::int64_t t : moments) {
    const auto local = local_time(t);
    ASSERT_TRUE(local.has_value()) << t;
    expected.push_back(*local);
  }
  constexpr int kThreads = 4, kRounds = 50;
  std::latch start(kThreads);
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t m = 0; m < moments.size(); ++m) {
          const auto local = local_time(moments[m]);
          if (!local || !same_moment(*local, expected[m])) ++mismatches[i];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

}  // namespace
}  // namespace kiv::platform
