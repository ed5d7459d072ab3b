#include "platform/platform_test_support.h"

#include <stdlib.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "platform/win32/wide.h"

namespace kiv::testing {

const bool kIsPosix = false;
// A multiple of 4 far above the ids Windows hands out, inside the signed
// range so that no check of the range alone refuses it.
const std::uint32_t kNeverRunningPid = 0x7FFFFF00u;
// U+D800 alone, as WTF-8.
const std::string_view kNotValidText = "\xED\xA0\x80";
const std::string_view kPathListSeparator = ";";
const ZoneNames kZones = {"PST8PDT", "MST7", "UTC0", "CET-1CEST", "IST-5:30"};

std::filesystem::path name_not_valid_text(std::string_view ascii_stem) {
  return std::wstring(ascii_stem.begin(), ascii_stem.end()) + L'\xD800';
}

std::optional<std::filesystem::path> executable_of(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return std::nullopt;
  std::wstring name(32768, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, name.data(), &size);
  ::CloseHandle(process);
  if (!ok) return std::nullopt;
  name.resize(size);
  return std::filesystem::path(name);
}

std::optional<std::vector<std::string>> environment_of(std::uint32_t) { return std::nullopt; }

std::error_code freeze_process(std::uint32_t) {
  return std::make_error_code(std::errc::not_supported);
}
std::error_code thaw_process(std::uint32_t) {
  return std::make_error_code(std::errc::not_supported);
}

bool has_superuser_rights() { return false; }

std::error_code make_fifo(const std::filesystem::path&) {
  return std::make_error_code(std::errc::not_supported);
}

std::optional<platform::ChildOptions> as_other_local_user(platform::ChildOptions,
                                                          std::string& why_not) {
  why_not = "the tests run as one Windows user and create no other";
  return std::nullopt;
}

std::optional<ResidentMemory> resident_memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
    return std::nullopt;
  }
  return ResidentMemory{counters.WorkingSetSize, counters.PeakWorkingSetSize};
}

void unset_env(const std::string& name) {
  const std::wstring wide_name = platform::win32::to_wide(name);
  ::_wputenv_s(wide_name.c_str(), L"");
  ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

std::optional<std::uint64_t> set_descriptor_limit(std::uint64_t) { return std::nullopt; }

std::optional<double> process_cpu_seconds(std::uint32_t) { return std::nullopt; }

}  // namespace kiv::testing
