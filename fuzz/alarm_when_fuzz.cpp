// The time argument of `murl alarm` on any text: nothing crashes or
// overflows, a bare number is the epoch written, "+N" is now plus N seconds,
// and every accepted time can be shown back as a due time.

#include <charconv>
#include <cstring>

#include "fuzz_support.h"
#include "murl/alarm_time.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t now = 0;
  std::memcpy(&now, data, 8);
  const std::string_view when(reinterpret_cast<const char*>(data) + 8, size - 8);
  const auto epoch = parse_alarm_when(when, now);
  if (!epoch) return 0;
  fuzz::require(!local_due_text(*epoch).empty(), "an accepted time can be shown");
  const bool offset = when.starts_with('+');
  const std::string_view digits = offset ? when.substr(1) : when;
  if (digits.empty() || digits.find_first_not_of("-0123456789") != std::string_view::npos) {
    return 0;  // a duration, a clock time or a date: checked by the unit tests
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  fuzz::require(ec == std::errc() && end == digits.data() + digits.size(),
                "only a whole decimal number is accepted");
  if (offset) {
    fuzz::require(value >= 0, "an offset is not negative");
    fuzz::require(*epoch - now == value, "an offset counts from now");
  } else {
    fuzz::require(*epoch == value, "an epoch is taken as written");
  }
  return 0;
}
