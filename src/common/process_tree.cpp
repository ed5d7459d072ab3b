/*
 * Looks for the host application by following parent links upward through a table of processes.
 * The walk takes the table as a parameter, so it can run on an invented one; find_host_pid gives
 * it a live snapshot and this process's pid.
 */
#include "common/process_tree.h"

#include <string_view>
#include <unordered_set>

#include "platform/process.h"

namespace kiv {
namespace {

constexpr std::string_view kHostNamePrefix = "claude";

// Lower-casing a whole name and testing the prefix gives the same answer as
// this: no character outside ASCII lower-cases into one of "claude".
bool is_host_name(std::string_view name) {
  if (name.size() < kHostNamePrefix.size()) return false;
  for (std::size_t i = 0; i < kHostNamePrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHostNamePrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> find_host_pid_in(const platform::ProcessTable& table,
                                              std::uint32_t own_pid) {
  std::uint32_t current = own_pid;
  std::optional<std::uint32_t> fallback;  // always the immediate parent
  std::unordered_set<std::uint32_t> visited;
  for (int step = 0; step < kHostSearchDepth; ++step) {
    // A pid met twice means the links form a loop. With 100 -> 101 -> 102 -> 101 the second 101
    // ends the walk, and the fallback 101 is returned.
    if (!visited.insert(current).second) break;
    const auto entry = table.find(current);
    if (entry == table.end()) break;
    const std::uint32_t parent = entry->second.parent_pid;
    if (parent == 0) break;
    if (!fallback) fallback = parent;
    // The parent may be absent from the table. Its pid still serves as the fallback, and the next
    // step ends the walk.
    const auto parent_entry = table.find(parent);
    if (parent_entry != table.end() && is_host_name(parent_entry->second.name)) return parent;
    current = parent;
  }
  return fallback;
}

std::optional<std::uint32_t> find_host_pid() {
  const auto table = platform::process_table_snapshot();
  if (!table) return std::nullopt;
  return find_host_pid_in(*table, platform::current_pid());
}

bool is_process_alive(std::uint32_t pid) { return platform::is_process_alive(pid); }

}  // namespace kiv
