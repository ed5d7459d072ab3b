#include "platform/local_time.h"

#include <time.h>

#include <limits>
#include <mutex>

namespace kiv::platform {
namespace {

// Without TZ, glibc's tzset sets the host's zone up anew on every call: it
// frees and copies its saved name and looks at the zone file again. It does
// so under a lock of its own, which the thread sanitizer cannot see, so two
// threads asking at once read as a race inside glibc. This lock keeps the
// set-up and the conversion that reads it to one thread at a time where both
// the sanitizer and a reader of this code can see it.
std::mutex g_zone_mutex;

}  // namespace

std::optional<LocalTime> local_time(std::int64_t epoch_seconds) {
  if (epoch_seconds < std::numeric_limits<time_t>::min() ||
      epoch_seconds > std::numeric_limits<time_t>::max()) {
    return std::nullopt;
  }
  const time_t t = static_cast<time_t>(epoch_seconds);
  LocalTime result;
  {
    std::lock_guard<std::mutex> lock(g_zone_mutex);
    ::tzset();
    if (::localtime_r(&t, &result.fields) == nullptr) return std::nullopt;
  }
  result.offset_seconds = result.fields.tm_gmtoff;
  return result;
}

// The C library reads TZ in every form it knows, zone names included.
std::optional<std::string> ignored_time_zone() { return std::nullopt; }

}  // namespace kiv::platform
