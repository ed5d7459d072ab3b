#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace kiv::platform {

/// A moment as local wall-clock time of the host's zone.
struct LocalTime {
  std::tm fields{};         // broken-down local time
  long offset_seconds = 0;  // offset from UTC at that moment, east positive
};

/// `epoch_seconds` as local time, or none when it cannot be represented.
/// Reads the zone from TZ each call.
std::optional<LocalTime> local_time(std::int64_t epoch_seconds);

}  // namespace kiv::platform
