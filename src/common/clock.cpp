/*
 * Reads the system clock as a count since 1970; on a clock set earlier the seconds throw, while
 * the nanoseconds come back empty.
 */
#include "common/clock.h"

#include <chrono>

#include "base/error.h"

namespace kiv {

std::int64_t unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fail_fatal(kClockBeforeEpoch, "the clock reads before 1970");
  // The cast drops the fraction: 1.9 s gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::optional<std::int64_t> unix_now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

}  // namespace kiv
