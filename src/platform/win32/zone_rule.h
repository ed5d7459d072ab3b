#pragma once

// Time zones by IANA name for the Windows build, whose C runtime reads only
// its own TZ syntax: the zone database's rule of each zone (its POSIX TZ
// form, carried in zone_rules.inc) and the arithmetic of such a rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform::win32 {

/// A day of the year in a rule: day `weekday` (0 Sunday) of week `week`
/// (1 to 4, 5 the last) of `month`, at `seconds` of local time (which may
/// lie before or past that day).
struct RuleDate {
  int month = 0;
  int week = 0;
  int weekday = 0;
  long seconds = 7200;
};

/// A zone's current offsets, east of UTC in seconds, and when its daylight
/// time begins and ends, when it has one.
struct ZoneRule {
  long standard_offset = 0;
  std::optional<long> daylight_offset;
  RuleDate daylight_start;
  RuleDate daylight_end;
};

/// The rule of POSIX TZ text such as "CET-1CEST,M3.5.0,M10.5.0/3"; none
/// for text of another form.
std::optional<ZoneRule> parse_zone_rule(std::string_view text);

/// The rule text of the IANA zone `name` ("Europe/Berlin"), or none.
std::optional<std::string_view> iana_zone_rule(std::string_view name);

/// The offset east of UTC at `epoch_seconds`, and whether it is daylight
/// time.
struct ZoneOffset {
  long seconds = 0;
  bool daylight = false;
};
ZoneOffset offset_at(const ZoneRule& rule, std::int64_t epoch_seconds);

}  // namespace kiv::platform::win32
