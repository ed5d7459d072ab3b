#pragma once

// Error codes of the Windows implementation. Windows and Winsock codes that
// have a POSIX equivalent become generic (errno) codes, so that the layers
// above compare them with std::errc on every system alike; the others keep
// their Windows number, with the system's own text where it has one.
// (MinGW's standard library would turn most of them into EIO or into codes
// without a text.)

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
