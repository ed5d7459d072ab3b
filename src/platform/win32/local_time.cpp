#include "platform/local_time.h"

#include <time.h>

namespace kiv::platform {

// The C runtime has no tm_gmtoff: the offset is the local broken-down time
// read back as if it were UTC, less the moment itself. Its localtime refuses
// negative times, and it reads TZ only in its own syntax ("PST8PDT").
std::optional<LocalTime> local_time(std::int64_t epoch_seconds) {
  ::_tzset();
  const __time64_t t = static_cast<__time64_t>(epoch_seconds);
  LocalTime result;
  if (::_localtime64_s(&result.fields, &t) != 0) return std::nullopt;
  std::tm copy = result.fields;
  const __time64_t as_utc = ::_mkgmtime64(&copy);
  if (as_utc == -1) return std::nullopt;
  result.offset_seconds = static_cast<long>(as_utc - t);
  return result;
}

}  // namespace kiv::platform
