/*
 * Turns typed times into epoch seconds or spans, and epoch seconds and spans back into short text.
 * parse_alarm_when judges the shape of its input and hands it to one reader: date and time, clock
 * time, plain number or duration; the relative forms end in after_now, which guards the last
 * addition. The field readers check form only, so a range check must follow before a CivilTime is
 * converted. Errors are finished sentences for the user, except that parse_duration returns an
 * empty one to let its caller choose the words.
 */
#include "cli/alarm_time.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <vector>

#include "cli/tools.h"
#include "common/local_clock.h"
#include "murl/new_alarm.h"
#include "platform/local_time.h"

namespace kiv {
namespace {

// Overflow checks below compare against this limit minus or divided by an operand, so that the
// check itself cannot overflow.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();

std::string quoted(std::string_view when) { return "\"" + escape_for_terminal(when) + "\""; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A fixed-width field of digits, or -1.
int fixed_field(std::string_view text, std::size_t pos, std::size_t width) {
  // The length test comes first, because substr throws when pos lies beyond the end. An empty
  // field is refused too, since all_digits is false for it.
  if (pos + width > text.size() || !all_digits(text.substr(pos, width))) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// "H:MM", "HH:MM" or either with ":SS", at `text`; its length, or 0.
std::size_t read_clock(std::string_view text, CivilTime& t) {
  const std::size_t colon = text.find(':');
  // Without a colon, find gives npos, which is neither 1 nor 2, so that case ends here as well.
  if (colon != 1 && colon != 2) return 0;
  t.hour = fixed_field(text, 0, colon);
  t.minute = fixed_field(text, colon + 1, 2);
  // Hour digits, the colon and two minute digits: 5 for "14:30", 4 for "9:05". A seconds part adds
  // 3 more. Text after the clock is left for the caller, who compares this length with the size or
  // reads on from it.
  std::size_t length = colon + 3;
  t.second = 0;
  if (text.size() > length && text[length] == ':') {
    t.second = fixed_field(text, length + 1, 2);
    length += 3;
  }
  // A field that was too short or not numeric is -1 here, as the seconds of "14:30:5" are. Values
  // such as 25:99 still pass; clock_in_range has to refuse them.
  if (t.hour < 0 || t.minute < 0 || t.second < 0) return 0;
  return length;
}

// Only upper bounds are tested, as read_clock has already refused negative fields. Hour 24 and
// second 60 are both out of range.
bool clock_in_range(const CivilTime& t) { return t.hour <= 23 && t.minute <= 59 && t.second <= 59; }

// The offset east of UTC that a zone designator gives, or none.
std::optional<std::int64_t> read_offset(std::string_view zone) {
  if (zone == "Z" || zone == "z") return 0;
  if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  // May be -1 at this point; the joint range test below catches it together with bad minutes.
  const int hours = fixed_field(zone, 1, 2);
  int minutes = 0;
  if (zone.size() == 6 && zone[3] == ':') {
    minutes = fixed_field(zone, 4, 2);
  } else if (zone.size() == 5) {
    minutes = fixed_field(zone, 3, 2);
  } else if (zone.size() != 3) {
    return std::nullopt;
  }
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-0800" gives -28800. The sign is applied to
  // the whole sum, so it covers the minutes too.
  const std::int64_t offset = hours * 3600 + minutes * 60;
  return zone[0] == '-' ? -offset : offset;
}

std::string skipped_text(std::string_view when) {
  return fmt::format("{} does not exist in the local time zone (the clocks skip it)", quoted(when));
}

// Finds the first moment from `now` on at which the local clock shows this time, trying today's
// date and then tomorrow's.
Result<std::int64_t, std::string> parse_clock(std::string_view when, std::int64_t now) {
  CivilTime t;
  if (read_clock(when, t) != when.size()) {
    return Err(fmt::format("{} is not a clock time (HH:MM or HH:MM:SS)", quoted(when)));
  }
  if (!clock_in_range(t)) return Err(fmt::format("{} is not a time of day", quoted(when)));
  // "Today" is the local date at `now`, which can differ from the UTC date.
  const auto today = platform::local_time(now);
  if (!today) return Err(std::string("the local time of now is not known"));
  const auto today_days =
      days_of(today->fields.tm_year + 1900, static_cast<unsigned>(today->fields.tm_mon + 1),
              static_cast<unsigned>(today->fields.tm_mday));
  if (!today_days) return Err(std::string("the local date of now is not known"));
  // Counting in days and converting back carries month and year ends: the day after 31 December
  // comes out as 1 January of the next year.
  for (const std::int64_t days : {*today_days, *today_days + 1}) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    t.year = static_cast<int>(date.year());
    t.month = static_cast<unsigned>(date.month());
    t.day = static_cast<unsigned>(date.day());
    const auto epoch = local_epoch(t);
    if (!epoch) {
      if (days == *today_days) continue;  // skipped today: tomorrow's is still ahead
      return Err(skipped_text(when));
    }
    // The current second itself counts as not past: at 12:00:00, "12:00" means now, while
    // "11:59:59" moves on to tomorrow.
    if (*epoch >= now) return *epoch;
  }
  return Err(skipped_text(when));
}

Result<std::int64_t, std::string> parse_date_time(std::string_view when) {
  const std::string bad = fmt::format(
      "{} is not a date and time (YYYY-MM-DDTHH:MM[:SS], then Z or an offset if it "
      "is not local)",
      quoted(when));
  CivilTime t;
  const int year = fixed_field(when, 0, 4);
  const int month = fixed_field(when, 5, 2);
  const int day = fixed_field(when, 8, 2);
  // The order of these tests matters. A valid day field proves at least 10 characters, so indexes
  // 4 and 7 exist, and the size is tested before index 10 is read.
  if (year < 0 || month < 0 || day < 0 || when[4] != '-' || when[7] != '-' || when.size() < 11 ||
      (when[10] != 'T' && when[10] != 't' && when[10] != ' ')) {
    return Err(bad);
  }
  t.year = year;
  t.month = static_cast<unsigned>(month);
  t.day = static_cast<unsigned>(day);
  const std::string_view rest = when.substr(11);
  const std::size_t clock = read_clock(rest, t);
  // read_clock also takes a one-digit hour, which the date form does not allow, so the colon must
  // stand at index 2: "T9:00" is refused.
  if (clock == 0 || rest.find(':') != 2) return Err(bad);
  // Catches dates that have the right form but are not in the calendar, such as 30 February,
  // before either conversion below.
  if (!clock_in_range(t) || !days_of(t.year, t.month, t.day)) {
    return Err(fmt::format("{} is not a real date and time", quoted(when)));
  }
  const std::string_view zone = rest.substr(clock);
  if (zone.empty()) {
    const auto epoch = local_epoch(t);
    if (!epoch) return Err(skipped_text(when));
    return *epoch;
  }
  const auto offset = read_offset(zone);
  if (!offset) return Err(bad);
  // Local time is UTC plus the offset, so the offset is subtracted: 09:00+05:30 is 03:30 UTC.
  return *as_utc(t) - *offset;
}

// One duration unit: the letter typed and printed for it, and its length in seconds.
struct Unit {
  char letter;
  std::int64_t seconds;
};
// Must stay sorted from largest to smallest: parse_duration enforces the order of units by index,
// and span_text divides by them in turn.
constexpr std::array<Unit, 4> kUnits = {{{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}};

std::string leading_zero(std::string_view when) {
  return fmt::format("{} has a leading zero; numbers are plain decimals", quoted(when));
}

// "1h30m" and the like as seconds; an empty error when `text` is no
// duration at all, else one that names what is wrong.
Result<std::int64_t, std::string> parse_duration(std::string_view when, std::string_view text) {
  // `when` is the whole input and serves only for messages; `text` is the part still to be read.
  if (text.empty()) return Err(std::string());
  std::int64_t total = 0;
  std::size_t next_unit = 0;  // units come largest first, each once
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // A number without a unit ends here, as in "1h30". This also keeps the index into `text` below
    // within bounds.
    if (digits == 0 || digits == text.size()) return Err(std::string());
    // The search starts behind the last unit used, so a repeated or larger unit is not found: both
    // "1h1h" and "1m1h" fail.
    std::size_t unit = next_unit;
    while (unit < kUnits.size() && kUnits[unit].letter != text[digits]) ++unit;
    if (unit == kUnits.size()) return Err(std::string());
    if (digits > 1 && text[0] == '0') return Err(leading_zero(when));
    const auto number = parse_plain_decimal(text.substr(0, digits));
    // The digits and the leading zero are already checked, so only a number above 64 unsigned bits
    // fails here.
    if (!number) return Err(fmt::format("{} is too long a time", quoted(when)));
    // The largest count whose product still fits. For days it is 106751991167300, so one day more
    // is refused before the multiplication.
    const auto limit = static_cast<std::uint64_t>(kMaxSeconds / kUnits[unit].seconds);
    if (*number > limit) return Err(fmt::format("{} is too long a time", quoted(when)));
    const std::int64_t part = static_cast<std::int64_t>(*number) * kUnits[unit].seconds;
    // Each part may fit while the sum does not. `part` is at most kMaxSeconds, so the subtraction
    // cannot go below zero.
    if (total > kMaxSeconds - part) return Err(fmt::format("{} is too long a time", quoted(when)));
    total += part;
    next_unit = unit + 1;
    text.remove_prefix(digits + 1);
  }
  return total;
}

// `span` must not be negative, or the subtraction in the check could overflow. A span that fits by
// itself can still end too late when added to `now`.
Result<std::int64_t, std::string> after_now(std::string_view when, std::int64_t now,
                                            std::int64_t span) {
  if (now > kMaxSeconds - span) {
    return Err(fmt::format("{} ends after the last epoch second", quoted(when)));
  }
  return now + span;
}

std::string not_a_time(std::string_view when) {
  return fmt::format(
      "{} is not a time: give an epoch second, +N seconds, a duration (+90s, 5m, 1h30m, 2d), a "
      "clock time (14:30) or a date and time (2026-12-21T09:00, with Z or an offset if not local)",
      quoted(when));
}

}  // namespace

std::optional<std::uint64_t> parse_plain_decimal(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value above 64 unsigned bits through `ec`; it does not wrap.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_plain_signed(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const auto magnitude = parse_plain_decimal(negative ? text.substr(1) : text);
  if (!magnitude) return std::nullopt;
  // The magnitude is compared unsigned because the negative side reaches one further:
  // 9223372036854775808 is valid only behind a "-".
  constexpr auto kMax = static_cast<std::uint64_t>(kMaxSeconds);
  if (!negative) {
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude == 0 || *magnitude > kMax + 1) return std::nullopt;
  // Subtracting in unsigned arithmetic wraps to the two's complement pattern, so 5 becomes -5, and
  // the lowest value works without a signed negation that would overflow.
  return static_cast<std::int64_t>(0 - *magnitude);
}

Result<std::int64_t, std::string> parse_alarm_when(std::string_view when, std::int64_t now) {
  if (when.empty()) return Err(std::string("the time is empty"));
  const bool plus = when[0] == '+';
  const std::string_view body = plus ? when.substr(1) : when;
  // A "-" at index 4 follows a four-digit year and so selects the date form. With a leading "+" a
  // colon is not looked for, and "+14:30" ends as not a time.
  if (!plus && when.find(':') != std::string_view::npos) {
    return when.find('-') == 4 ? parse_date_time(when) : parse_clock(when, now);
  }
  // A "-" is accepted only without a "+", so "+-1" falls through to the duration reader and is
  // refused there.
  if (all_digits(body) ||
      (!plus && body.size() > 1 && body[0] == '-' && all_digits(body.substr(1)))) {
    const std::string_view digits = body[0] == '-' ? body.substr(1) : body;
    if (digits.size() > 1 && digits[0] == '0') return Err(leading_zero(when));
    if (body == "-0") return Err(fmt::format("{} is not a plain decimal", quoted(when)));
    if (!plus) {
      const auto epoch = parse_plain_signed(body);
      // Leading zeros and "-0" have their own messages above, so what fails here is out of range.
      if (!epoch) return Err(fmt::format("{} is out of range for an epoch second", quoted(when)));
      return *epoch;
    }
    const auto span = parse_plain_signed(body);
    if (!span) return Err(fmt::format("{} is out of range", quoted(when)));
    return after_now(when, now, *span);
  }
  auto span = parse_duration(when, body);
  // An empty error means that the text resembles no duration, so the answer lists all accepted
  // forms instead.
  if (!span) return Err(span.error().empty() ? not_a_time(when) : span.error());
  return after_now(when, now, *span);
}

Result<std::int64_t, std::string> parse_every(std::string_view text) {
  std::optional<std::int64_t> secs;
  if (all_digits(text)) {
    if (text.size() > 1 && text[0] == '0') return Err(leading_zero(text));
    // A number too large leaves `secs` empty and is reported by the range check at the end, like
    // 0.
    secs = parse_plain_signed(text);
  } else {
    auto span = parse_duration(text, text);
    if (!span && !span.error().empty()) return Err(span.error());
    if (span) secs = *span;
    if (!secs) {
      return Err(
          fmt::format("{} is not a span of time (90s, 30m, 1h30m, 2d, or seconds)", quoted(text)));
    }
  }
  if (!secs || *secs < 1 || *secs > kMaxEverySecs) {
    return Err(fmt::format("{} is not between 1s and {}", quoted(text),
                           span_text(static_cast<std::uint64_t>(kMaxEverySecs))));
  }
  return *secs;
}

Result<std::string, std::string> parse_daily(std::string_view text) {
  CivilTime t;
  // At most 5 characters leaves no room for seconds: even "9:00:00" has 7.
  if (read_clock(text, t) != text.size() || text.size() > 5 || !clock_in_range(t)) {
    return Err(fmt::format("{} is not a time of day (HH:MM)", quoted(text)));
  }
  return fmt::format("{:02}:{:02}", t.hour, t.minute);
}

std::string local_due_text(std::int64_t epoch) {
  const auto local = platform::local_time(epoch);
  if (!local) return fmt::format("epoch {}", epoch);
  const std::tm& f = local->fields;
  const long offset = local->offset_seconds;
  // The sign is printed apart from the digits, so hours and minutes are split from the magnitude:
  // -12600 becomes "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", f.tm_year + 1900,
                     f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, offset < 0 ? '-' : '+',
                     magnitude / 3600, (magnitude % 3600) / 60);
}

std::string span_text(std::uint64_t seconds) {
  std::vector<std::string> parts;
  for (const Unit& unit : kUnits) {
    const auto size = static_cast<std::uint64_t>(unit.seconds);
    const std::uint64_t count = seconds / size;
    // Units larger than the span are passed over until the first one that counts.
    if (parts.empty() && count == 0) continue;
    if (count > 0) parts.push_back(fmt::format("{}{}", count, unit.letter));
    seconds %= size;
    // Stops after two parts, or at a zero right after the first, so the two units shown are
    // neighbours: 3605 gives "1h", not "1h 5s".
    if (parts.size() == 2 || (!parts.empty() && count == 0)) break;
  }
  if (parts.empty()) return "0s";
  return parts.size() == 1 ? parts[0] : parts[0] + " " + parts[1];
}

std::string relative_text(std::int64_t epoch, std::int64_t now) {
  // The distance in unsigned arithmetic: it may not fit in 64 signed bits.
  if (epoch >= now) {
    // Equal times take this branch and read "in 0s".
    return "in " + span_text(static_cast<std::uint64_t>(epoch) - static_cast<std::uint64_t>(now));
  }
  return span_text(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(epoch)) + " ago";
}

}  // namespace kiv
