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

// Catches: a TZ that the system cannot read taken silently for UTC (the
// C runtime of Windows reads an unknown name so), and an IANA name that the
// Windows build does not read by its zone's own rules.
TEST(LocalTime, AnUnreadableZoneGivesTheSystemsZoneAndSaysSo) {
  std::vector<LocalTime> system;
  {
    testing::ScopedEnv tz("TZ", std::nullopt);
    EXPECT_FALSE(ignored_time_zone().has_value());
    for (const std::int64_t t : {1767225600LL, 1783000000LL}) system.push_back(*local_time(t));
  }
  testing::ScopedEnv tz("TZ", "Mars/Olympus_Mons");
  const auto said = ignored_time_zone();
  if (testing::kIsPosix) {
    EXPECT_FALSE(said.has_value()) << "the C library reads TZ itself";
    return;
  }
  ASSERT_TRUE(said.has_value());
  EXPECT_NE(said->find("TZ \"Mars/Olympus_Mons\""), std::string::npos) << *said;
  EXPECT_NE(said->find("using the system's zone ("), std::string::npos) << *said;
  std::size_t i = 0;
  for (const std::int64_t t : {1767225600LL, 1783000000LL}) {
    EXPECT_TRUE(same_moment(*local_time(t), system[i++])) << t;
  }
  testing::ScopedEnv berlin("TZ", testing::kZones.berlin);
  EXPECT_FALSE(ignored_time_zone().has_value());
  // 2026-03-29 01:00 UTC: Berlin goes from +1 to +2 on the last Sunday of
  // March (a rule of the United States would wait two more weeks).
  EXPECT_EQ(local_time(1774745999)->offset_seconds, 3600);
  EXPECT_EQ(local_time(1774746000)->offset_seconds, 7200);
  EXPECT_EQ(local_time(1774746000)->fields.tm_hour, 3);
}

}  // namespace
}  // namespace kiv::platform
