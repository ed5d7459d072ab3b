#include "platform/process.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace kiv::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace kiv::platform
