#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kiv::platform {

/// This process's id.
std::uint32_t current_pid();

/// Path of the running program's executable, or none if the system cannot
/// tell it.
std::optional<std::filesystem::path> current_exe_path();

/// Ends this process with `code` once its work is done and its output
/// written, the C library's buffered streams flushed first. On POSIX it
/// skips the destructors of static objects and the exit handlers, which
/// only give back memory that the system takes back at once, and took a
/// good part of a short program's end; on Windows it ends as a return from
/// main does.
[[noreturn]] void end_process(int code);

}  // namespace kiv::platform
