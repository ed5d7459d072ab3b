#include "platform/user_dirs.h"

namespace kiv::platform {

std::vector<DirFromEnv> data_home_fallbacks() {
  return {{"XDG_DATA_HOME", "kiv"}, {"HOME", ".local/share/kiv"}};
}

std::vector<DirFromEnv> profile_fallbacks() { return {{"HOME", ""}}; }

std::string executable_file_name(const std::string& stem) { return stem; }

char path_list_separator() { return ':'; }

}  // namespace kiv::platform
