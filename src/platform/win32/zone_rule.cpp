/*
 * Turns a zone name into an offset from UTC in three independent steps: iana_zone_rule looks up
 * the rule text, parse_zone_rule reads it into a ZoneRule, and offset_at applies that rule to a
 * moment. Parsing moves a Reader once from left to right and gives up at the first mismatch. For a
 * rule with daylight time, offset_at works out the two changes of the moment's own year as epoch
 * seconds and compares the moment with them. The calendar arithmetic is done here on whole days
 * and needs no C runtime time functions.
 */
#include "platform/win32/zone_rule.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace kiv::platform::win32 {
namespace {

struct NamedRule {
  std::string_view name;
  std::string_view rule;
};

// Entries must stand in ascending byte order of name, since iana_zone_rule finds them by binary
// search.
constexpr NamedRule kZoneRules[] = {
#include "platform/win32/zone_rules.inc"
};

// A cursor over a view, so the text must outlive it. A failed name, clock_time or date may already
// have moved the cursor; the caller has to stop then, not try another form.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  bool take(char c) {
    if (done() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool digit() const { return !done() && std::isdigit(static_cast<unsigned char>(text_[at_])); }
  long number() {
    long n = 0;
    while (digit()) n = n * 10 + (text_[at_++] - '0');
    return n;
  }
  // A zone's abbreviation: three letters or more, or anything in <>.
  bool name() {
    if (take('<')) {
      while (!done() && text_[at_] != '>') ++at_;
      return take('>');
    }
    std::size_t letters = 0;
    while (!done() && std::isalpha(static_cast<unsigned char>(text_[at_]))) ++at_, ++letters;
    return letters >= 3;
  }
  // [+-]hh[:mm[:ss]], as seconds.
  std::optional<long> clock_time() {
    const bool negative = take('-');
    if (!negative) take('+');
    if (!digit()) return std::nullopt;
    long seconds = number() * 3600;
    if (take(':')) seconds += number() * 60;
    if (take(':')) seconds += number();
    // The sign covers the whole time: "-3:30" gives -(10800 + 1800) = -12600.
    return negative ? -seconds : seconds;
  }
  std::optional<RuleDate> date() {
    RuleDate date;
    if (!take('M') || !digit()) return std::nullopt;
    date.month = static_cast<int>(number());
    if (!take('.') || !digit()) return std::nullopt;
    date.week = static_cast<int>(number());
    if (!take('.') || !digit()) return std::nullopt;
    date.weekday = static_cast<int>(number());
    if (take('/')) {
      const auto time = clock_time();
      if (!time) return std::nullopt;
      date.seconds = *time;
    }
    const bool valid = date.month >= 1 && date.month <= 12 && date.week >= 1 && date.week <= 5 &&
                       date.weekday >= 0 && date.weekday <= 6;
    // Without a "/time" part the date keeps RuleDate's default of 7200 seconds, 02:00.
    return valid ? std::optional<RuleDate>(date) : std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Years are counted from March here, so that a leap day falls at the year's end and shifts no
  // later month.
  year -= month <= 2;
  // Division truncates toward zero; taking off 399 first rounds negative years down to their
  // 400-year era.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t civil_year(std::int64_t epoch_seconds) {
  // Rounds down, so that second -1 belongs to day -1 and not to day 0.
  std::int64_t days = epoch_seconds / 86400 - (epoch_seconds % 86400 < 0);
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  // Months 10 and 11 counted from March are January and February, which belong to the next civil
  // year.
  return yoe + era * 400 + (mp >= 10);
}

int days_in_month(std::int64_t year, int month) {
  return static_cast<int>(
      days_from_civil(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1) -
      days_from_civil(year, month, 1));
}

// The moment, in epoch seconds, at which `date` of `year` comes while the
// clocks show `offset` east of UTC.
std::int64_t moment_of(const RuleDate& date, std::int64_t year, long offset) {
  const std::int64_t first = days_from_civil(year, date.month, 1);
  const int first_weekday = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01: Thursday
  // Week 5 may overshoot the month and is then pulled back by whole weeks. The last Sunday of
  // October 2024, a month that begins on a Tuesday: 1 + 5 + 28 = 34, then 27.
  int day = 1 + (date.weekday - first_weekday + 7) % 7 + 7 * (date.week - 1);
  while (day > days_in_month(year, date.month)) day -= 7;
  return (first + day - 1) * 86400 + date.seconds - offset;
}

}  // namespace

std::optional<ZoneRule> parse_zone_rule(std::string_view text) {
  Reader reader(text);
  ZoneRule rule;
  if (!reader.name()) return std::nullopt;
  const auto standard = reader.clock_time();
  if (!standard) return std::nullopt;
  rule.standard_offset = -*standard;  // POSIX counts west of UTC
  if (reader.done()) return rule;
  if (!reader.name()) return std::nullopt;
  rule.daylight_offset = rule.standard_offset + 3600;
  // A comma right after the name is consumed by this test and keeps the default of one hour ahead
  // of standard time; otherwise an explicit offset must follow.
  if (!reader.done() && !reader.take(',')) {
    const auto daylight = reader.clock_time();
    if (!daylight) return std::nullopt;
    rule.daylight_offset = -*daylight;
    if (!reader.take(',')) return std::nullopt;
  } else if (reader.done()) {
    return std::nullopt;  // daylight time without its dates
  }
  const auto start = reader.date();
  if (!start || !reader.take(',')) return std::nullopt;
  const auto end = reader.date();
  if (!end || !reader.done()) return std::nullopt;
  rule.daylight_start = *start;
  rule.daylight_end = *end;
  return rule;
}

std::optional<std::string_view> iana_zone_rule(std::string_view name) {
  const auto found = std::lower_bound(
      std::begin(kZoneRules), std::end(kZoneRules), name,
      [](const NamedRule& entry, std::string_view key) { return entry.name < key; });
  // lower_bound yields the first name not less than the key, which may be a different zone, so
  // equality is checked too.
  if (found == std::end(kZoneRules) || found->name != name) return std::nullopt;
  return found->rule;
}

ZoneOffset offset_at(const ZoneRule& rule, std::int64_t epoch_seconds) {
  if (!rule.daylight_offset) return ZoneOffset{rule.standard_offset, false};
  const std::int64_t year = civil_year(epoch_seconds + rule.standard_offset);
  // Each change is given in the clock time shown just before it: the start in standard time, the
  // end in daylight time. For "CET-1CEST,M3.5.0,M10.5.0/3" both fall at 01:00 UTC, from 02:00 less
  // one hour and 03:00 less two. The start itself counts as daylight time, the end no longer does.
  const std::int64_t start = moment_of(rule.daylight_start, year, rule.standard_offset);
  const std::int64_t end = moment_of(rule.daylight_end, year, *rule.daylight_offset);
  // South of the equator daylight time spans the turn of the year.
  const bool daylight = start < end ? epoch_seconds >= start && epoch_seconds < end
                                    : !(epoch_seconds >= end && epoch_seconds < start);
  return daylight ? ZoneOffset{*rule.daylight_offset, true}
                  : ZoneOffset{rule.standard_offset, false};
}

}  // namespace kiv::platform::win32
