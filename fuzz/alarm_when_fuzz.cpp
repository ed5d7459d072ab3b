// The time argument of `murl alarm` on any text (with any "now"): a time it
// accepts is the same every time it is read; an epoch second is taken as
// written, "+N" and durations count from now, and a clock time lies within
// the coming day.

#include <cstring>
#include <optional>

#include "cli/alarm_time.h"
#include "fuzz_support.h"

using namespace kiv;

namespace {

// Seconds of a duration "1h30m", "2d", "90s" (units d, h, m, s, each at most
// once, largest first), or none; overflow is none too.
std::optional<std::int64_t> duration_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::string_view kUnits = "dhms";
  constexpr std::int64_t kScale[] = {86400, 3600, 60, 1};
  std::int64_t total = 0;
  std::size_t next_unit = 0;
  while (!text.empty()) {
    const auto digits_end = text.find_first_not_of("0123456789");
    if (digits_end == 0 || digits_end == std::string_view::npos) return std::nullopt;
    const auto unit = kUnits.find(text[digits_end], next_unit);
    if (unit == std::string_view::npos) return std::nullopt;
    const auto value = parse_plain_decimal(text.substr(0, digits_end));
    if (!value || *value > static_cast<std::uint64_t>(INT64_MAX / kScale[unit])) {
      return std::nullopt;
    }
    const std::int64_t part = static_cast<std::int64_t>(*value) * kScale[unit];
    if (total > INT64_MAX - part) return std::nullopt;
    total += part;
    next_unit = unit + 1;
    text.remove_prefix(digits_end + 1);
  }
  return total;
}

bool is_clock_time(std::string_view text) {
  const auto shape = [&](std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (pattern[i] == '9' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) {
        return false;
      }
    }
    return true;
  };
  return shape("99:99") || shape("99:99:99");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t now = 0;
  std::memcpy(&now, data, 8);
  const std::string_view when(reinterpret_cast<const char*>(data) + 8, size - 8);
  const auto epoch = parse_alarm_when(when, now);
  const auto again = parse_alarm_when(when, now);
  fuzz::require(epoch.has_value() == again.has_value(), "reading a time twice agrees");
  if (!epoch) return 0;
  fuzz::require(*epoch == *again, "reading a time twice gives the same second");

  if (const auto written = parse_plain_signed(when)) {
    fuzz::require(*epoch == *written, "an epoch second is taken as written");
    return 0;
  }
  const std::string_view span = when.starts_with('+') ? when.substr(1) : when;
  if (const auto plain = parse_plain_decimal(span); plain && when.starts_with('+')) {
    fuzz::require(*epoch - now == static_cast<std::int64_t>(*plain), "+N counts from now");
    return 0;
  }
  if (const auto seconds = duration_seconds(span)) {
    fuzz::require(*epoch - now == *seconds, "a duration counts from now");
    return 0;
  }
  if (is_clock_time(when) && now > -1000000000000 && now < 1000000000000) {
    // Today's, or tomorrow's when today's is past; a zone's shift may add
    // a few hours at most.
    fuzz::require(*epoch >= now - 1 && *epoch <= now + 2 * 86400, "a clock time is a day ahead");
  }
  return 0;
}
