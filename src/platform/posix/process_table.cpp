#include "platform/process_table.h"

#include <signal.h>

#include <charconv>
#include <climits>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/fs.h"

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// /proc/<pid>/stat reads "<pid> (<name>) <state> <ppid> ...". The name may
// itself hold blanks and parentheses, so it ends at the last ")".
std::optional<ProcessInfo> parse_stat(std::string_view stat) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::string_view rest = stat.substr(close + 1);  // " S 1234 ..."
  const auto state = rest.find_first_not_of(' ');
  if (state == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(state + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  const auto ppid = parse_pid(rest.substr(0, rest.find(' ')));
  if (!ppid) return std::nullopt;
  return ProcessInfo{*ppid, std::string(stat.substr(open + 1, close - open - 1))};
}

}  // namespace

std::optional<ProcessTable> process_table_snapshot() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  ProcessTable table;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto pid = parse_pid(it->path().filename().native());
    if (!pid) continue;  // not a process entry
    // A process that ended since the listing has no stat any more: skip it.
    auto stat = read_file(it->path() / "stat");
    if (!stat) continue;
    if (auto info = parse_stat(*stat)) table.insert_or_assign(*pid, std::move(*info));
  }
  if (ec) return std::nullopt;
  return table;
}

bool is_process_alive(std::uint32_t pid) {
  // 0 would address our own process group, and ids above INT_MAX would turn
  // negative and address a group (or, for -1, every process we may signal).
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace kiv::platform
