#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/result.h"

namespace kiv::platform {

// Files that other programs or the user put in place (a host application's
// record, a perch record, an alarm file) may be anything: a FIFO that never
// gets a writer, a link to an endless device, a huge file. They are read
// through these operations only.

/// Reads the file at `path` whole, links followed. It is opened without
/// waiting and read only when it is a regular file of at most `max_bytes`.
/// Errors: the system's error when it cannot be opened or read;
/// std::errc::invalid_argument when it is not a regular file;
/// std::errc::file_too_large when it holds more than `max_bytes`.
Result<std::string, std::error_code> read_outside_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

/// read_outside_file of one of the home's own files, which is never reached
/// through a link: a link at `path` is refused with
/// std::errc::too_many_symbolic_link_levels.
Result<std::string, std::error_code> read_own_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes);

/// Whether `path` (links followed) is a regular file that this process's
/// user may execute.
bool is_user_executable(const std::filesystem::path& path);

}  // namespace kiv::platform
