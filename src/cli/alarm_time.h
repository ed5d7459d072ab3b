#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv {

// The times a person types for an alarm, and the words in which the tools
// show a due time back. Every number is a plain decimal: "0", or digits
// without a leading zero (a leading zero reads as octal to some programs),
// except the fixed-width fields of clock times, dates and offsets.

/// `text` as a plain decimal that fits 64 unsigned bits, or none.
std::optional<std::uint64_t> parse_plain_decimal(std::string_view text);

/// `text` as a plain decimal with an optional "-" in front ("-0" is not one)
/// that fits 64 signed bits, or none.
std::optional<std::int64_t> parse_plain_signed(std::string_view text);

/// The epoch second that `when` names, `now` being the current one:
/// - an epoch second, "1797843600" (a leading "-" for times before 1970);
/// - "+N" seconds from now;
/// - a duration from now, with or without "+": "+90s", "5m", "1h30m", "2d"
///   (units d, h, m, s, each at most once, largest first);
/// - a local clock time, "14:30" or "14:30:15": today, or tomorrow when
///   today's is already past;
/// - an ISO 8601 date and time, "2026-12-21T09:00[:SS]", local, or with "Z"
///   or an offset ("+01:00", "+0100", "+01").
/// Local times that the zone skips are refused; of two that it repeats, the
/// earlier is taken. The error says what is wrong, quoting `when` escaped.
Result<std::int64_t, std::string> parse_alarm_when(std::string_view when, std::int64_t now);

/// How often a recurring alarm comes, as `murl alarm --every` takes it: a
/// duration ("90s", "30m", "1h30m", "2d") or plain seconds, from 1 s to
/// kMaxEverySecs. The error says what is wrong, quoting `text` escaped.
Result<std::int64_t, std::string> parse_every(std::string_view text);

/// The clock time of a daily alarm, as `murl alarm --daily` takes it ("9:00"
/// or "09:00"), written as the pulse file keeps it ("09:00").
Result<std::string, std::string> parse_daily(std::string_view text);

/// `epoch` as local time, "2026-12-21 09:00:00 +01:00"; "epoch N" when local
/// time cannot hold it.
std::string local_due_text(std::int64_t epoch);

/// A non-negative span of seconds in at most two units, the largest first:
/// "2d 3h", "13h 5m", "5m 10s", "45s", "0s". Lower units are cut, not rounded.
std::string span_text(std::uint64_t seconds);

/// "in 5m 10s" for a time ahead of `now`, "5m 10s ago" for one behind it.
std::string relative_text(std::int64_t epoch, std::int64_t now);

}  // namespace kiv
