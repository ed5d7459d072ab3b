#include "platform/win32/own_file.h"

#include "platform/win32/errors.h"
#include "platform/win32/long_path.h"

namespace kiv::platform::win32 {

HANDLE open_own_file(const std::filesystem::path& path, DWORD access, DWORD share,
                     DWORD disposition, std::error_code& ec) {
  const HANDLE file = ::CreateFileW(long_form(path).c_str(), access, share, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ec = last_error_code();
    return file;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    ec = last_error_code();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
             ::GetFileType(file) != FILE_TYPE_DISK) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    ec.clear();
    return file;
  }
  ::CloseHandle(file);
  return INVALID_HANDLE_VALUE;
}

bool is_link(const std::filesystem::path& path, bool* is_directory) {
  const DWORD attributes = ::GetFileAttributesW(long_form(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  if (is_directory) *is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

}  // namespace kiv::platform::win32
