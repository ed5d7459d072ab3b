#pragma once

// Error codes of the Windows implementation: every Windows and Winsock code
// keeps its number and the system's own text, and one that has a POSIX
// equivalent compares equal to that std::errc, so that the layers above
// compare them with std::errc on every system alike. (MinGW's standard
// library would turn most of them into EIO, or into generic codes that its C
// library has no text for.)

#include <system_error>

#include "base/error.h"

namespace kiv::platform::win32 {

/// The error code of a Windows (GetLastError) or Winsock (WSAGetLastError)
/// code.
std::error_code error_code_of(unsigned long code);

/// The error code of GetLastError().
std::error_code last_error_code();

/// An I/O error of a Windows or Winsock code; a time-out is of kind timed_out.
IoError io_error_of(unsigned long code);

}  // namespace kiv::platform::win32
