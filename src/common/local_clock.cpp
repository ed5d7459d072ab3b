#include "common/local_clock.h"

#include <chrono>
#include <ctime>

#include "platform/local_time.h"

namespace kiv {

namespace {

bool shows(std::int64_t epoch, const CivilTime& t) {
  const auto local = platform::local_time(epoch);
  if (!local) return false;
  const std::tm& f = local->fields;
  return f.tm_year + 1900 == t.year && static_cast<unsigned>(f.tm_mon + 1) == t.month &&
         static_cast<unsigned>(f.tm_mday) == t.day && f.tm_hour == t.hour && f.tm_min == t.minute &&
         f.tm_sec == t.second;
}

}  // namespace

std::optional<std::int64_t> days_of(int year, unsigned month, unsigned day) {
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                         std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date}.time_since_epoch().count();
}

std::optional<std::int64_t> as_utc(const CivilTime& t) {
  const auto days = days_of(t.year, t.month, t.day);
  if (!days) return std::nullopt;
  return *days * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
}

// A zone changes its offset at most once in any two days, so the offsets a
// day before and a day after are the only candidates; the earlier match wins
// when the zone repeats an hour.
std::optional<std::int64_t> local_epoch(const CivilTime& t) {
  const auto naive = as_utc(t);
  if (!naive) return std::nullopt;
  std::optional<std::int64_t> best;
  for (const std::int64_t probe : {*naive - kSecondsPerDay, *naive + kSecondsPerDay}) {
    const auto local = platform::local_time(probe);
    if (!local) continue;
    const std::int64_t candidate = *naive - local->offset_seconds;
    if (shows(candidate, t) && (!best || candidate < *best)) best = candidate;
  }
  return best;
}

std::optional<std::int64_t> next_local_clock_time(int hour, int minute, std::int64_t after) {
  const auto today = platform::local_time(after);
  if (!today) return std::nullopt;
  const auto first_day =
      days_of(today->fields.tm_year + 1900, static_cast<unsigned>(today->fields.tm_mon + 1),
              static_cast<unsigned>(today->fields.tm_mday));
  if (!first_day) return std::nullopt;
  for (std::int64_t day = *first_day; day <= *first_day + 3; ++day) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
    CivilTime t;
    t.year = static_cast<int>(date.year());
    t.month = static_cast<unsigned>(date.month());
    t.day = static_cast<unsigned>(date.day());
    t.hour = hour;
    t.minute = minute;
    // Of a repeated time the earlier counts, so a repeated hour does not
    // bring the same day's alarm twice.
    if (const auto epoch = local_epoch(t); epoch && *epoch > after) return epoch;
  }
  return std::nullopt;
}

}  // namespace kiv
