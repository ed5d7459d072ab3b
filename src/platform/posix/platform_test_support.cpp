#include "platform/platform_test_support.h"

#include <errno.h>
#include <sys/stat.h>

namespace kiv::testing {

const bool kIsPosix = true;
// One above the largest pid_max that Linux allows.
const std::uint32_t kNeverRunningPid = 4194304 + 1;
const std::string_view kNotValidText = "\xff";
const ZoneNames kZones = {"America/Los_Angeles", "America/Phoenix", "UTC", "Europe/Berlin",
                          "Asia/Kolkata"};

std::filesystem::path name_not_valid_text(std::string_view ascii_stem) {
  return std::string(ascii_stem) + std::string(kNotValidText);
}

std::error_code make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace kiv::testing
