#include "platform/path.h"

#include <windows.h>

#include "platform/win32/long_path.h"
#include "platform/win32/wide.h"

namespace kiv::platform {
namespace {

constexpr std::wstring_view kVerbatimPrefix = L"\\\\?\\";
constexpr std::wstring_view kVerbatimUncPrefix = L"\\\\?\\UNC\\";

// The final path comes back in its verbatim form; the plain form is what
// every other call of the system gives and compares.
std::wstring without_verbatim_prefix(std::wstring path) {
  if (path.starts_with(kVerbatimUncPrefix)) return L"\\\\" + path.substr(kVerbatimUncPrefix.size());
  if (path.starts_with(kVerbatimPrefix)) return path.substr(kVerbatimPrefix.size());
  return path;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win32::to_wide(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return win32::to_utf8(path.native());
}

std::string path_to_utf8_for_opening(const std::filesystem::path& path) {
  return win32::to_utf8(win32::long_form(path));
}

// The standard library's canonical form keeps the letter case as written;
// the handle's final name is the one the file system keeps.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(win32::long_form(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < buffer.size()) break;
    buffer.resize(n);
  }
  ::CloseHandle(file);
  if (n == 0) return std::nullopt;
  buffer.resize(n);
  return std::filesystem::path(without_verbatim_prefix(std::move(buffer)));
}

}  // namespace kiv::platform
