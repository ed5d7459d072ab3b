#include "platform/local_time.h"

#include <time.h>

namespace kiv::platform {
namespace {

// 400 Gregorian years: the calendar, weekdays included, repeats after them.
constexpr std::int64_t kCycleSeconds = 146097LL * 86400;
constexpr int kCycleYears = 400;
// The most cycles whose years a broken-down time can still count.
constexpr std::int64_t kMostCycles = 5'000'000;

}  // namespace

// The C runtime has no tm_gmtoff: the offset is the local broken-down time
// read back as if it were UTC, less the moment itself. It reads TZ only in
// its own syntax ("PST8PDT"), whose daylight rules are the same every year,
// and refuses times before 1970: those are converted whole cycles of 400
// years later, which changes neither the calendar nor the zone's rules, and
// the years are taken back.
std::optional<LocalTime> local_time(std::int64_t epoch_seconds) {
  ::_tzset();
  if (epoch_seconds < -kMostCycles * kCycleSeconds) return std::nullopt;
  std::int64_t cycles = 0;
  if (epoch_seconds < 0) cycles = (-epoch_seconds + kCycleSeconds - 1) / kCycleSeconds;
  const __time64_t t = static_cast<__time64_t>(epoch_seconds + cycles * kCycleSeconds);
  LocalTime result;
  if (::_localtime64_s(&result.fields, &t) != 0) return std::nullopt;
  std::tm copy = result.fields;
  const __time64_t as_utc = ::_mkgmtime64(&copy);
  if (as_utc == -1) return std::nullopt;
  result.offset_seconds = static_cast<long>(as_utc - t);
  result.fields.tm_year -= static_cast<int>(cycles) * kCycleYears;
  return result;
}

}  // namespace kiv::platform
