#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// Whether debugging lines are on: KIV_TRACE is set, valid UTF-8, not empty
/// and not exactly "0". Read afresh at every call.
bool trace_enabled();

/// Writes one debugging line on standard error, in one piece: `text` and a
/// line feed, its control characters shown as the status lines show them.
void write_trace_line(std::string_view text);

/// A debugging line ("[POLL-DEBUG] ...", "[FIRE] ..."): `format` filled with
/// `args`, written by write_trace_line, and formatted only while
/// trace_enabled() is true. Arguments that cost something to make stay
/// behind an explicit trace_enabled() of their caller.
template <typename... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  if (!trace_enabled()) return;
  write_trace_line(fmt::format(format, std::forward<Args>(args)...));
}

/// The zone label of a local offset from UTC (seconds east): "PST" at -8 h,
/// "PDT" at -7 h, "PT" for every other offset.
std::string_view zone_label(long offset_seconds);

/// Now as local wall-clock time, "%Y-%m-%d %H:%M:%S" followed by a blank and
/// the zone label, e.g. "2026-12-19 03:58:04 PST".
std::string local_time_stamp();

/// The same stamp for a given moment, or none when local time cannot
/// represent it.
std::optional<std::string> local_time_stamp_at(std::int64_t epoch_seconds);

/// A moment as local time in the form "%Y-%m-%dT%H:%M:%S" followed by the
/// offset as a sign, two-digit hours, a colon and two-digit minutes, e.g.
/// "2026-12-19T04:28:13-08:00"; none when local time cannot represent it.
std::optional<std::string> local_iso_time(std::int64_t epoch_seconds);

}  // namespace kiv
