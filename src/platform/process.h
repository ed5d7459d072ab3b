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

}  // namespace kiv::platform
