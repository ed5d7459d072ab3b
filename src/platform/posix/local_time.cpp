#include "platform/local_time.h"

#include <time.h>

#include <limits>

namespace kiv::platform {

std::optional<LocalTime> local_time(std::int64_t epoch_seconds) {
  if (epoch_seconds < std::numeric_limits<time_t>::min() ||
      epoch_seconds > std::numeric_limits<time_t>::max()) {
    return std::nullopt;
  }
  ::tzset();
  const time_t t = static_cast<time_t>(epoch_seconds);
  LocalTime result;
  if (::localtime_r(&t, &result.fields) == nullptr) return std::nullopt;
  result.offset_seconds = result.fields.tm_gmtoff;
  return result;
}

}  // namespace kiv::platform
