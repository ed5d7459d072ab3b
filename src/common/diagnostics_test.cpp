/*
 * Checks the trace switch and the local-time formats, mostly against fixed moments in fixed zones.
 * The ZoneTest tests call use_zone before they format anything and TearDown undoes it, because TZ
 * and the C library's zone data belong to the whole process.
 */
#include "common/diagnostics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "common/test_support.h"

namespace kiv {
namespace {
using testing::ScopedEnv;

TEST(TraceSwitch, OnlyUnsetEmptyAndZeroTurnItOff) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},   {"0", false},
      {"1", true},           {"yes", true}, {"false", true},
      {"00", true},          {" 0", true},  {std::string(testing::kNotValidText), false},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv trace("KIV_TRACE", value);
    EXPECT_EQ(trace_enabled(), expected) << value.value_or("<unset>");
  }
}

class ZoneTest : public ::testing::Test {
 protected:
  static constexpr const testing::ZoneNames& zones = testing::kZones;
  void use_zone(const char* zone) {
    tz_.emplace("TZ", zone);
    // Must follow the change of TZ: the C library may otherwise go on using the zone it read
    // before.
    tzset();
  }
  void TearDown() override {
    // Reset here and not left to the destructor, which runs after TearDown: tzset would then still
    // read the test's zone.
    tz_.reset();
    tzset();
  }
  std::optional<ScopedEnv> tz_;
};

// Phoenix separates the offset from the season: 12:00 UTC less 25200 s is 05:00, labelled PDT even
// in January.
TEST_F(ZoneTest, StampLabelsFollowTheOffsetAlone) {
  // 2026-01-15 12:00:00 UTC (winter) and 2026-07-15 12:00:00 UTC (summer).
  const std::int64_t winter = 1768478400, summer = 1784116800;
  struct Case {
    const char* zone;
    std::int64_t when;
    const char* expected;
  } cases[] = {
      {zones.los_angeles, winter, "2026-01-15 04:00:00 PST"},
      {zones.los_angeles, summer, "2026-07-15 05:00:00 PDT"},
      {zones.phoenix, winter, "2026-01-15 05:00:00 PDT"},
      {zones.utc, winter, "2026-01-15 12:00:00 PT"},
      {zones.berlin, winter, "2026-01-15 13:00:00 PT"},
  };
  for (const auto& c : cases) {
    use_zone(c.zone);
    EXPECT_EQ(local_time_stamp_at(c.when), c.expected) << c.zone;
  }
}

TEST_F(ZoneTest, IsoTimeCarriesTheOffsetWithAColon) {
  use_zone(zones.los_angeles);
  EXPECT_EQ(local_iso_time(1768478400), "2026-01-15T04:00:00-08:00");
  use_zone(zones.kolkata);
  EXPECT_EQ(local_iso_time(1768478400), "2026-01-15T17:30:00+05:30");
  use_zone(zones.utc);
  EXPECT_EQ(local_iso_time(0), "1970-01-01T00:00:00+00:00");
  // A moment before the epoch is valid and must not pass for a failure.
  EXPECT_EQ(local_iso_time(-1), "1969-12-31T23:59:59+00:00");
}

TEST_F(ZoneTest, UnrepresentableMomentsGiveNone) {
  use_zone(zones.utc);
  // Some 292 billion years from 1970, more than the int year of std::tm can hold.
  EXPECT_FALSE(local_iso_time(INT64_MAX).has_value());
  EXPECT_FALSE(local_time_stamp_at(INT64_MIN).has_value());
}

TEST_F(ZoneTest, CurrentStampHasTheFixedShape) {
  use_zone(zones.utc);
  // Single-digit fields are zero-padded: always 19 characters before the label.
  EXPECT_TRUE(
      std::regex_match(local_time_stamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d PT)")));
}

}  // namespace
}  // namespace kiv
