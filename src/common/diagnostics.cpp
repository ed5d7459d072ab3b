/*
 * Writes debugging lines and turns moments into local time text. Both time formats take one
 * platform reading, render its fields through strftime and add a zone label or a numeric offset
 * from that same reading. A failed reading or rendering comes back as none, which local_time_stamp
 * replaces with an all-zero stamp so that its callers always get text.
 */
#include "common/diagnostics.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "common/env_text.h"
#include "common/text.h"
#include "platform/local_time.h"
#include "platform/std_output.h"

namespace kiv {
namespace {

std::optional<std::string> render(const platform::LocalTime& local, const char* pattern) {
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &local.fields);
  // strftime returns 0 when the text does not fit, and the buffer's contents are then unspecified,
  // so they must not be read.
  if (n == 0) return std::nullopt;
  return std::string(buffer, n);
}

std::int64_t now_seconds_floor() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

}  // namespace

bool trace_enabled() {
  const auto value = non_empty_text_env("KIV_TRACE");
  return value && *value != "0";
}

void write_trace_line(std::string_view text) {
  (void)platform::write_standard_error(show_controls(text) + "\n");
}

std::string_view zone_label(long offset_seconds) {
  if (offset_seconds == -28800) return "PST";
  if (offset_seconds == -25200) return "PDT";
  return "PT";
}

std::optional<std::string> local_time_stamp_at(std::int64_t epoch_seconds) {
  const auto local = platform::local_time(epoch_seconds);
  if (!local) return std::nullopt;
  const auto date_time = render(*local, "%Y-%m-%d %H:%M:%S");
  if (!date_time) return std::nullopt;
  // The time and the label come from the same reading.
  return fmt::format("{} {}", *date_time, zone_label(local->offset_seconds));
}

std::string local_time_stamp() {
  auto stamp = local_time_stamp_at(now_seconds_floor());
  return stamp ? *stamp : std::string("0000-00-00 00:00:00 PT");
}

std::optional<std::string> local_iso_time(std::int64_t epoch_seconds) {
  const auto local = platform::local_time(epoch_seconds);
  if (!local) return std::nullopt;
  const auto date_time = render(*local, "%Y-%m-%dT%H:%M:%S");
  if (!date_time) return std::nullopt;
  const long offset = local->offset_seconds;
  // The sign is printed apart, so the division works on the magnitude: -12600 gives 12600, hence 3
  // hours and 1800 / 60 = 30 minutes, "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", *date_time, offset < 0 ? '-' : '+', magnitude / 3600,
                     (magnitude % 3600) / 60);
}

}  // namespace kiv
