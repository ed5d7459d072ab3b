#include "platform/local_time.h"

#include <time.h>
#include <windows.h>

#include <regex>

#include "platform/env.h"
#include "platform/win32/wide.h"
#include "platform/win32/zone_rule.h"

namespace kiv::platform {
namespace {

// 400 Gregorian years: the calendar, weekdays included, repeats after them.
constexpr std::int64_t kCycleSeconds = 146097LL * 86400;
constexpr int kCycleYears = 400;
// The most cycles whose years a broken-down time can still count.
constexpr std::int64_t kMostCycles = 5'000'000;

// Where the zone of local time comes from: the C runtime (TZ unset, or in
// the runtime's own syntax such as "PST8PDT"), the zone database's rule of
// an IANA name, or, for a TZ that neither reads, the system's own zone.
struct Zone {
  enum class Source { runtime, iana, system } source = Source::runtime;
  win32::ZoneRule rule;
  std::string tz;
};

bool runtime_reads(const std::string& tz) {
  static const std::regex syntax("[A-Za-z]{3}[+-]?[0-9]{1,2}(:[0-9]{1,2}){0,2}([A-Za-z]{3})?");
  return std::regex_match(tz, syntax);
}

Zone zone_of_tz() {
  Zone zone;
  const auto tz = get_env("TZ");
  if (!tz || tz->empty() || runtime_reads(*tz)) return zone;
  zone.tz = *tz;
  const std::string_view name = tz->front() == ':' ? std::string_view(*tz).substr(1) : *tz;
  if (const auto text = win32::iana_zone_rule(name)) {
    if (const auto rule = win32::parse_zone_rule(*text)) {
      zone.source = Zone::Source::iana;
      zone.rule = *rule;
      return zone;
    }
  }
  zone.source = Zone::Source::system;
  return zone;
}

// The offset of the system's zone at `t` (seconds since 1970, not before
// 1601), whatever TZ says: the system calls never read it.
std::optional<win32::ZoneOffset> system_offset_at(std::int64_t t) {
  const std::int64_t ticks = (t + 11644473600LL) * 10'000'000;
  FILETIME file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&file, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = local.wYear - 1900;
  fields.tm_mon = local.wMonth - 1;
  fields.tm_mday = local.wDay;
  fields.tm_hour = local.wHour;
  fields.tm_min = local.wMinute;
  fields.tm_sec = local.wSecond;
  const __time64_t as_utc = ::_mkgmtime64(&fields);
  if (as_utc == -1) return std::nullopt;
  win32::ZoneOffset offset{static_cast<long>(as_utc - t), false};
  TIME_ZONE_INFORMATION info{};
  if (::GetTimeZoneInformationForYear(utc.wYear, nullptr, &info)) {
    offset.daylight = offset.seconds != -(info.Bias + info.StandardBias) * 60;
  }
  return offset;
}

}  // namespace

// The C runtime has no tm_gmtoff: the offset is the local broken-down time
// read back as if it were UTC, less the moment itself. It reads TZ only in
// its own syntax ("PST8PDT"), whose daylight rules are the same every year,
// and refuses times before 1970: those are converted whole cycles of 400
// years later, which changes neither the calendar nor the zone's rules, and
// the years are taken back. An IANA name is read through the zone
// database's rule; a TZ that neither reads gives the system's zone.
std::optional<LocalTime> local_time(std::int64_t epoch_seconds) {
  const Zone zone = zone_of_tz();
  if (zone.source == Zone::Source::runtime) ::_tzset();
  if (epoch_seconds < -kMostCycles * kCycleSeconds) return std::nullopt;
  std::int64_t cycles = 0;
  if (epoch_seconds < 0) cycles = (-epoch_seconds + kCycleSeconds - 1) / kCycleSeconds;
  const __time64_t t = static_cast<__time64_t>(epoch_seconds + cycles * kCycleSeconds);
  LocalTime result;
  if (zone.source == Zone::Source::runtime) {
    if (::_localtime64_s(&result.fields, &t) != 0) return std::nullopt;
    std::tm copy = result.fields;
    const __time64_t as_utc = ::_mkgmtime64(&copy);
    if (as_utc == -1) return std::nullopt;
    result.offset_seconds = static_cast<long>(as_utc - t);
  } else {
    const auto offset = zone.source == Zone::Source::iana
                            ? std::optional<win32::ZoneOffset>(win32::offset_at(zone.rule, t))
                            : system_offset_at(t);
    if (!offset) return std::nullopt;
    const __time64_t shifted = t + offset->seconds;
    if (::_gmtime64_s(&result.fields, &shifted) != 0) return std::nullopt;
    result.fields.tm_isdst = offset->daylight ? 1 : 0;
    result.offset_seconds = offset->seconds;
  }
  result.fields.tm_year -= static_cast<int>(cycles) * kCycleYears;
  return result;
}

std::optional<std::string> ignored_time_zone() {
  const Zone zone = zone_of_tz();
  if (zone.source != Zone::Source::system) return std::nullopt;
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  std::string system = "unknown";
  if (::GetDynamicTimeZoneInformation(&info) != TIME_ZONE_ID_INVALID) {
    system = win32::to_utf8_lossy(info.TimeZoneKeyName[0] != L'\0' ? info.TimeZoneKeyName
                                                                   : info.StandardName);
  }
  return "TZ \"" + zone.tz +
         "\" names no time zone this system can read; using the system's zone (" + system + ")";
}

}  // namespace kiv::platform
