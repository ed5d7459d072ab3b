#include "platform/platform_test_support.h"

namespace kiv::testing {

const bool kIsPosix = false;
// A multiple of 4 far above the ids Windows hands out, inside the signed
// range so that no check of the range alone refuses it.
const std::uint32_t kNeverRunningPid = 0x7FFFFF00u;
// U+D800 alone, as WTF-8.
const std::string_view kNotValidText = "\xED\xA0\x80";
const ZoneNames kZones = {"PST8PDT", "MST7", "UTC0", "CET-1CEST", "IST-5:30"};

std::filesystem::path name_not_valid_text(std::string_view ascii_stem) {
  return std::wstring(ascii_stem.begin(), ascii_stem.end()) + L'\xD800';
}

std::error_code make_fifo(const std::filesystem::path&) {
  return std::make_error_code(std::errc::not_supported);
}

}  // namespace kiv::testing
