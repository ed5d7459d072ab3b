/*
 * Wraps Windows and Winsock codes in std::error_code values that belong to one category object.
 * error_code_of is the common path: last_error_code and io_error_of both build on it. The mapping
 * table is consulted only when a code's default condition is asked for, and the system only when
 * its message is, so making a code costs neither lookup.
 */
#include "platform/win32/errors.h"

#include <winsock2.h>
// windows.h comes after winsock2.h, which it would otherwise shadow.
#include <windows.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/win32/wide.h"

namespace kiv::platform::win32 {
namespace {

struct Mapping {
  unsigned long windows;
  int posix;
};

// Several Windows codes may share a POSIX one, but the search takes the first row that matches, so
// a second row for the same Windows code would have no effect. Winsock codes start at 10000 and so
// don't collide with the system codes listed here.
constexpr Mapping kMappings[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_WRITE_PROTECT, EACCES},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BAD_EXE_FORMAT, ENOEXEC},
    {WAIT_TIMEOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAECONNRESET, ECONNRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETDOWN, ENETDOWN},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEINVAL, EINVAL},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAENOBUFS, ENOBUFS},
    {WSAEMFILE, EMFILE},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEACCES, EACCES},
    {WSAEINTR, EINTR},
};

// The posix code of a Windows code that has one.
std::optional<int> posix_code_of(unsigned long code) {
  for (const Mapping& mapping : kMappings) {
    if (mapping.windows == code) return mapping.posix;
  }
  return std::nullopt;
}

// Windows and Winsock codes with the system's text. A code with a POSIX
// equivalent compares equal to that std::errc (its default condition is the
// generic one); its text stays the system's, since MinGW's C library has no
// text for most of the network codes and would say "Unknown error".
class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::error_condition default_error_condition(int code) const noexcept override {
    if (const auto posix = posix_code_of(static_cast<unsigned long>(code))) {
      return {*posix, std::generic_category()};
    }
    // An unmapped code stays in this category with its own number, so it equals no std::errc
    // value.
    return {code, *this};
  }
  std::string message(int code) const override {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast of a pointer to a pointer; LocalFree must release it.
    // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed for
    // them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
      text = to_utf8_lossy(std::wstring_view(buffer, length));
      // System texts usually end in a full stop and a line break: "Access is denied.\r\n" becomes
      // "Access is denied".
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                               text.back() == '.')) {
        text.pop_back();
      }
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    // Covers a failed lookup as well as a text trimmed to nothing. The cast undoes the signed
    // storage of the code: -1 prints as 4294967295.
    if (text.empty()) text = "Windows error " + std::to_string(static_cast<unsigned long>(code));
    return text;
  }
};

const WindowsCategory& windows_category() {
  // Error categories compare by address, so every code must refer to this one instance.
  static const WindowsCategory category;
  return category;
}

}  // namespace

std::error_code error_code_of(unsigned long code) {
  return {static_cast<int>(code), windows_category()};
}

// Call this right after the failed function, before another system call can overwrite the thread's
// last error.
std::error_code last_error_code() { return error_code_of(::GetLastError()); }

IoError io_error_of(unsigned long code) { return IoError::from_code(error_code_of(code)); }

}  // namespace kiv::platform::win32
