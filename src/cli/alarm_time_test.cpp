#include "cli/alarm_time.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// 2026-12-20 12:00:00 in Berlin (11:00 UTC): the fixed "now" of the cases.
constexpr std::int64_t kNoon = 1797764400;

struct Case {
  std::string when;
  std::optional<std::int64_t> epoch;  // none: refused
  std::string error_part = {};
};

void check(const std::vector<Case>& cases, std::int64_t now) {
  for (const Case& c : cases) {
    const auto result = parse_alarm_when(c.when, now);
    if (c.epoch) {
      ASSERT_TRUE(result) << c.when << ": " << result.error();
      EXPECT_EQ(*result, *c.epoch) << c.when;
    } else {
      ASSERT_FALSE(result) << c.when << " gave " << *result;
      EXPECT_NE(result.error().find(c.error_part), std::string::npos)
          << c.when << ": " << result.error();
    }
  }
}

// Catches: a relative time read as an epoch, signs, blanks or other bases
// slipping through, overflow wrapping around instead of being refused.
TEST(ParseAlarmWhen, EpochsAndSecondOffsets) {
  const std::int64_t now = 1'700'000'000;
  check(
      {
          {"1700000123", 1700000123},
          {"0", 0},
          {"-5", -5},
          {"9223372036854775807", kMax},
          {"-9223372036854775808", kMin},
          {"+0", now},
          {"+60", now + 60},
          {"+" + std::to_string(kMax - now), kMax},
          {"", std::nullopt, "empty"},
          {"+", std::nullopt, "not a time"},
          {"-", std::nullopt, "not a time"},
          {"+-1", std::nullopt, "not a time"},
          {"++1", std::nullopt, "not a time"},
          {"--1", std::nullopt, "not a time"},
          {"+ 5", std::nullopt, "not a time"},
          {" 5", std::nullopt, "not a time"},
          {"5 ", std::nullopt, "not a time"},
          {"1.5", std::nullopt, "not a time"},
          {"1e3", std::nullopt, "not a time"},
          {"0x10", std::nullopt, "not a time"},
          {"soon", std::nullopt, "not a time"},
          {"\xd9\xa3", std::nullopt, "not a time"},  // an Arabic-Indic digit
          {"010", std::nullopt, "leading zero"},
          {"+007", std::nullopt, "leading zero"},
          {"-05", std::nullopt, "leading zero"},
          {"-0", std::nullopt, "plain decimal"},
          {"9223372036854775808", std::nullopt, "out of range"},
          {"-9223372036854775809", std::nullopt, "out of range"},
          {"+9223372036854775808", std::nullopt, "out of range"},
          {"+" + std::to_string(kMax - now + 1), std::nullopt, "ends after"},
      },
      now);
}

// Catches: units mixed up, a unit taken twice or out of order, a number
// without its unit, an overflowing duration.
TEST(ParseAlarmWhen, Durations) {
  check(
      {
          {"+90s", kNoon + 90},
          {"+5m", kNoon + 300},
          {"5m", kNoon + 300},
          {"+1h30m", kNoon + 5400},
          {"1h30m", kNoon + 5400},
          {"+2d", kNoon + 172800},
          {"1d2h3m4s", kNoon + 86400 + 7200 + 180 + 4},
          {"0s", kNoon},
          {"1m1h", std::nullopt, "not a time"},
          {"1h1h", std::nullopt, "not a time"},
          {"1h30", std::nullopt, "not a time"},
          {"5x", std::nullopt, "not a time"},
          {"m5", std::nullopt, "not a time"},
          {"5M", std::nullopt, "not a time"},
          {"1h 30m", std::nullopt, "not a time"},
          {"05m", std::nullopt, "leading zero"},
          {"99999999999999999999d", std::nullopt, "too long"},
          {"106751991167301d", std::nullopt, "too long"},
          {"+106751991167300d", std::nullopt, "ends after"},
      },
      kNoon);
}

// Catches: a clock time taken as UTC, today's past time not moved to
// tomorrow, times of day out of range accepted, offsets with the wrong sign.
TEST(ParseAlarmWhen, ClockTimesAndDatesInTheLocalZone) {
  testing::ScopedEnv tz("TZ", testing::kZones.berlin);
  check(
      {
          {"14:30", 1797773400},
          {"12:00", kNoon},  // this very second is not past
          {"11:59:59", 1797850799},
          {"9:05", 1797840300},
          {"2026-12-21T09:00", 1797840000},
          {"2026-12-21 09:00:30", 1797840030},
          {"2026-12-21T09:00Z", 1797843600},
          {"2026-12-21T09:00+05:30", 1797823800},
          {"2026-12-21T09:00-0800", 1797872400},
          {"2026-12-21T09:00+01", 1797840000},
          {"2026-07-01T12:00", 1782900000},  // summer time: +02:00
          {"24:00", std::nullopt, "not a time of day"},
          {"12:60", std::nullopt, "not a time of day"},
          {"12:5", std::nullopt, "not a clock time"},
          {"123:00", std::nullopt, "not a clock time"},
          {"14:30Z", std::nullopt, "not a clock time"},
          {"2026-02-30T09:00", std::nullopt, "not a real date"},
          {"2026-12-21T25:00", std::nullopt, "not a real date"},
          {"2026-12-21", std::nullopt, "not a time"},
          {"2026-12-21T9:00", std::nullopt, "not a date and time"},
          {"2026-12-21T09:00+25:00", std::nullopt, "not a date and time"},
          {"2026-12-21T09:00+01:00:00", std::nullopt, "not a date and time"},
          {"2026-12-21T09:00 Z", std::nullopt, "not a date and time"},
      },
      kNoon);
}

// Catches: an hour that the zone skips given a time anyway, the repeated
// hour read as the later one, a clock time skipped today given for the
// missing hour instead of tomorrow's real one.
TEST(ParseAlarmWhen, TheHoursAroundAClockChange) {
  if (!testing::kIsPosix) {
    GTEST_SKIP() << "the Windows C runtime applies US daylight-saving dates to every TZ";
  }
  testing::ScopedEnv tz("TZ", testing::kZones.berlin);
  check(
      {
          {"2026-10-25T02:30", 1792888200},  // the repeated hour: the earlier one
          {"2026-03-29T02:30", std::nullopt, "does not exist"},
      },
      kNoon);
  const std::int64_t midnight_before_spring = 1774738800;  // 2026-03-29 00:00 +01:00
  check({{"02:30", 1774830600}}, midnight_before_spring);
}

// Catches: a due time shown in UTC or with the offset of another moment.
TEST(LocalDueText, ShowsTheZoneOfThatMoment) {
  {
    testing::ScopedEnv tz("TZ", testing::kZones.berlin);
    EXPECT_EQ(local_due_text(1797840000), "2026-12-21 09:00:00 +01:00");
    EXPECT_EQ(local_due_text(1782900000), "2026-07-01 12:00:00 +02:00");
  }
  {
    testing::ScopedEnv tz("TZ", testing::kZones.los_angeles);
    EXPECT_EQ(local_due_text(1797843600), "2026-12-21 01:00:00 -08:00");
  }
  testing::ScopedEnv tz("TZ", testing::kZones.utc);
  EXPECT_EQ(local_due_text(0), "1970-01-01 00:00:00 +00:00");
}

// Catches: units wrong, a zero unit shown, a span rounded up.
TEST(SpanText, TwoUnitsAtMostLargestFirst) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0s"},
      {45, "45s"},
      {60, "1m"},
      {310, "5m 10s"},
      {3599, "59m 59s"},
      {3600, "1h"},
      {3605, "1h"},
      {47100, "13h 5m"},
      {86400, "1d"},
      {97200, "1d 3h"},
      {90061, "1d 1h"},
      {172800 + 59, "2d"},
      {UINT64_MAX, "213503982334601d 7h"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(span_text(seconds), text) << seconds;
}

// Catches: past and future swapped, overflow for distant times.
TEST(RelativeText, InOrAgo) {
  EXPECT_EQ(relative_text(1310, 1000), "in 5m 10s");
  EXPECT_EQ(relative_text(1000, 1000), "in 0s");
  EXPECT_EQ(relative_text(940, 1000), "1m ago");
  EXPECT_EQ(relative_text(kMax, kMin), "in 213503982334601d 7h");
  EXPECT_EQ(relative_text(kMin, kMax), "213503982334601d 7h ago");
}

// Catches: other bases, signs or leading zeros read as numbers.
TEST(PlainDecimal, DigitsOnlyWithoutLeadingZero) {
  EXPECT_EQ(parse_plain_decimal("0"), 0u);
  EXPECT_EQ(parse_plain_decimal("10"), 10u);
  EXPECT_EQ(parse_plain_decimal("18446744073709551615"), UINT64_MAX);
  for (const char* bad :
       {"", "010", "00", "0x3", "-1", "+1", " 1", "1 ", "1e3", "18446744073709551616"}) {
    EXPECT_FALSE(parse_plain_decimal(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_plain_signed("-9223372036854775808"), kMin);
  EXPECT_EQ(parse_plain_signed("-5"), -5);
  for (const char* bad : {"-0", "-", "--1", "-01", "9223372036854775808"}) {
    EXPECT_FALSE(parse_plain_signed(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kiv
