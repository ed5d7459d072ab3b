#include "platform/command.h"

#include <string_view>

#include "platform/env.h"
#include "platform/outside_file.h"
#include "platform/path.h"
#include "platform/user_dirs.h"

// How a program is found on PATH is the same on every system; only the
// separator and the file name differ.

namespace kiv::platform {

std::optional<std::filesystem::path> find_program_on_path(const std::string& stem) {
  const auto path = get_env("PATH");
  if (!path) return std::nullopt;
  const std::filesystem::path name = path_from_utf8(executable_file_name(stem));
  std::string_view rest = *path;
  while (true) {
    const auto end = rest.find(path_list_separator());
    const std::string_view entry = rest.substr(0, end);
    const std::filesystem::path dir = path_from_utf8(entry);
    if (!entry.empty() && dir.is_absolute() && is_user_executable(dir / name)) return dir / name;
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace kiv::platform
