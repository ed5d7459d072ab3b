#pragma once

// The home's own files are never reached through a link: a reparse point at
// their path (a symbolic link, a junction) is opened as itself, seen in its
// attributes and refused, so that what it leads to is never touched.

#include <windows.h>

#include <filesystem>
#include <system_error>

namespace kiv::platform::win32 {

/// CreateFileW of `path` (in its long form) that refuses a reparse point at
/// the path with std::errc::too_many_symbolic_link_levels, a directory or a
/// file that is not on a disk (a device, a pipe) with
/// std::errc::invalid_argument. INVALID_HANDLE_VALUE with `ec` set on
/// failure.
HANDLE open_own_file(const std::filesystem::path& path, DWORD access, DWORD share,
                     DWORD disposition, std::error_code& ec);

/// Whether a reparse point (a link) stands at `path`, looked at without
/// following it; what it is, when it is one.
bool is_link(const std::filesystem::path& path, bool* is_directory = nullptr);

}  // namespace kiv::platform::win32
