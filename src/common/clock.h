#pragma once

#include <cstdint>
#include <optional>

namespace kiv {

/// Whole seconds since 1970-01-01T00:00:00 UTC. A clock set before that ends
/// the calling thread: FatalError "System clock before UNIX epoch".
std::int64_t unix_now_seconds();

/// Nanoseconds since the Unix epoch, or none when the clock reads earlier.
std::optional<std::int64_t> unix_now_nanos();

/// The message of the fatal clock error.
inline constexpr const char* kClockBeforeEpoch = "System clock before UNIX epoch";

}  // namespace kiv
