#include "platform/outside_file.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "platform/win32/long_path.h"
#include "platform/win32/own_file.h"

namespace kiv::platform {
namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Shared for reading, writing and deletion, so that a writer replacing the
// file is not refused while it is read. Opening a file never waits.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<std::string, std::error_code> read_open_file(HANDLE file, std::size_t max_bytes) {
  std::error_code ec;
  BY_HANDLE_FILE_INFORMATION info{};
  // Devices (CON, NUL, a serial port) and pipes are not disk files.
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else if (!::GetFileInformationByHandle(file, &info)) {
    ec = last_error();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    ec = std::make_error_code(std::errc::invalid_argument);
  }
  std::string content;
  std::size_t limit = max_bytes + 1;  // one byte more tells a file that is too large
  char buffer[65536];
  while (!ec && limit > 0) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min(limit, sizeof buffer));
    if (!::ReadFile(file, buffer, want, &got, nullptr)) {
      ec = last_error();
      break;
    }
    if (got == 0) break;
    content.append(buffer, got);
    limit -= got;
  }
  if (!ec && content.size() > max_bytes) ec = std::make_error_code(std::errc::file_too_large);
  ::CloseHandle(file);
  if (ec) return Err(ec);
  return content;
}

}  // namespace

Result<std::string, std::error_code> read_outside_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes) {
  const HANDLE file = ::CreateFileW(win32::long_form(path).c_str(), GENERIC_READ, kShareAll,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Err(last_error());
  return read_open_file(file, max_bytes);
}

Result<std::string, std::error_code> read_own_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes) {
  std::error_code ec;
  const HANDLE file = win32::open_own_file(path, GENERIC_READ, kShareAll, OPEN_EXISTING, ec);
  if (file == INVALID_HANDLE_VALUE) return Err(ec);
  return read_open_file(file, max_bytes);
}

bool is_user_executable(const std::filesystem::path& path) {
  // Windows has no execute bit: a regular file is a program to try.
  const DWORD attributes = ::GetFileAttributesW(win32::long_form(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace kiv::platform
