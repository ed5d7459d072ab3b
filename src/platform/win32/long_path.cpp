#include "platform/win32/long_path.h"

#include <windows.h>

namespace kiv::platform::win32 {
namespace {

// Below this a path passes every file call as it is: CreateDirectoryW
// leaves room for an 8.3 file name (MAX_PATH less 12).
constexpr std::size_t kShortEnough = MAX_PATH - 12;

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";

std::wstring full_path(const std::wstring& path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  for (int tries = 0; size != 0 && tries < 3; ++tries) {
    std::wstring full(size, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (n == 0) break;
    if (n < size) {
      full.resize(n);
      return full;
    }
    size = n;  // the working directory changed meanwhile
  }
  return std::wstring();
}

}  // namespace

std::wstring long_form(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.starts_with(kLongPrefix) || native.starts_with(kDevicePrefix)) return native;
  // A relative path is as long as the working directory makes it.
  if (native.size() < kShortEnough && path.is_absolute()) return native;
  const std::wstring full = full_path(native);
  if (full.empty() || full.size() < kShortEnough) return native;
  if (full.starts_with(L"\\\\")) return std::wstring(kLongUncPrefix) + full.substr(2);
  return std::wstring(kLongPrefix) + full;
}

}  // namespace kiv::platform::win32
