#pragma once

#include <cstdint>
#include <optional>

#include "platform/process_table.h"

namespace kiv {

/// How many steps up the process tree the host application is looked for.
inline constexpr int kHostSearchDepth = 10;

/// The nearest ancestor of `own_pid` within ten steps whose executable name
/// begins with "claude" in any letter case; failing that, the immediate
/// parent; none when `own_pid` has no known, non-zero parent in `table`.
std::optional<std::uint32_t> find_host_pid_in(const platform::ProcessTable& table,
                                              std::uint32_t own_pid);

/// find_host_pid_in over a fresh snapshot of all processes, for this
/// process; none when the snapshot cannot be taken.
std::optional<std::uint32_t> find_host_pid();

/// Whether a process with this id runs and may be reached by this user.
bool is_process_alive(std::uint32_t pid);

}  // namespace kiv
