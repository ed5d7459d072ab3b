#include "platform/platform_test_support.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kiv::testing {

const bool kIsPosix = true;
// One above the largest pid_max that Linux allows.
const std::uint32_t kNeverRunningPid = 4194304 + 1;
const std::string_view kNotValidText = "\xff";
const std::string_view kPathListSeparator = ":";
const ZoneNames kZones = {"America/Los_Angeles", "America/Phoenix", "UTC", "Europe/Berlin",
                          "Asia/Kolkata"};

std::filesystem::path name_not_valid_text(std::string_view ascii_stem) {
  return std::string(ascii_stem) + std::string(kNotValidText);
}

namespace {

std::filesystem::path proc_entry(std::uint32_t pid, const char* name) {
  return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

std::error_code send_signal(std::uint32_t pid, int signal) {
  if (::kill(static_cast<pid_t>(pid), signal) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

std::optional<std::filesystem::path> executable_of(std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_entry(pid, "exe"), ec);
  if (ec) return std::nullopt;
  return target;
}

std::optional<std::vector<std::string>> environment_of(std::uint32_t pid) {
  std::ifstream in(proc_entry(pid, "environ"), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

std::error_code freeze_process(std::uint32_t pid) { return send_signal(pid, SIGSTOP); }
std::error_code thaw_process(std::uint32_t pid) { return send_signal(pid, SIGCONT); }

bool has_superuser_rights() { return ::geteuid() == 0; }

std::error_code make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace kiv::testing
