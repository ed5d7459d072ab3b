#pragma once

#include <cstdint>
#include <optional>

namespace kiv {

// Wall-clock times of the local zone turned into epoch seconds, for alarms
// that a person sets by the clock: the tools read them, and the listener
// finds the next day's time of a daily alarm.

inline constexpr std::int64_t kSecondsPerDay = 86400;

/// Wall-clock fields, as typed or as the zone shows them.
struct CivilTime {
  int year = 1970;
  unsigned month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
};

/// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, or
/// none when there is no such date.
std::optional<std::int64_t> days_of(int year, unsigned month, unsigned day);

/// The fields read as if they were UTC, or none for a date that does not
/// exist.
std::optional<std::int64_t> as_utc(const CivilTime& t);

/// The epoch at which the local zone shows `t`, or none when it never does
/// (the clocks skip it); of two (the clocks repeat it), the earlier.
std::optional<std::int64_t> local_epoch(const CivilTime& t);

/// The first epoch second later than `after` at which the local zone shows
/// the clock time hour:minute:00, looked for on the local day of `after` and
/// the three days after it (a day whose clocks skip that time has none), or
/// none.
std::optional<std::int64_t> next_local_clock_time(int hour, int minute, std::int64_t after);

}  // namespace kiv
