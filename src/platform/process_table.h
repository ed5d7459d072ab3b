#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace kiv::platform {

/// One process as a snapshot saw it.
struct ProcessInfo {
  std::uint32_t parent_pid = 0;  // 0 when the process has no parent
  std::string name;              // executable file name without directory, as the system gives it
};

/// Process id to its parent and name.
using ProcessTable = std::unordered_map<std::uint32_t, ProcessInfo>;

/// A snapshot of all processes, or none when the system cannot list them.
/// A process that ends while the snapshot is taken may be missing from it.
std::optional<ProcessTable> process_table_snapshot();

/// Whether a process with this id exists and this user may signal it (on
/// Windows: open it to query it). False for 0 and for ids the system cannot
/// hold.
bool is_process_alive(std::uint32_t pid);

}  // namespace kiv::platform
