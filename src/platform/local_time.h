#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace kiv::platform {

/// A moment as local wall-clock time of the host's zone.
struct LocalTime {
  std::tm fields{};         // broken-down local time
  long offset_seconds = 0;  // offset from UTC at that moment, east positive
};

/// `epoch_seconds` as local time, or none when it cannot be represented.
/// Reads the zone from TZ each call.
std::optional<LocalTime> local_time(std::int64_t epoch_seconds);

/// When TZ names a zone that this system cannot read and local_time uses
/// the system's own zone instead, a sentence that says so, naming TZ's value
/// and the zone used; none otherwise. (On Windows, whose C runtime reads
/// only its own TZ syntax, IANA names are read through the zone database's
/// rules that the build carries; POSIX systems read TZ themselves.)
std::optional<std::string> ignored_time_zone();

}  // namespace kiv::platform
