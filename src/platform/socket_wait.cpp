#include "platform/socket_wait.h"

#include <fmt/format.h>

#include <climits>

namespace kiv::platform {

int wait_ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::chrono::steady_clock::time_point deadline_after_ms(int timeout_ms) {
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

IoError timed_out_error(std::string_view what) {
  return IoError{IoErrorKind::timed_out, fmt::format("{} timed out", what)};
}

}  // namespace kiv::platform
