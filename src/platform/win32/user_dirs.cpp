#include "platform/user_dirs.h"

namespace kiv::platform {

// Windows always names the profile; a missing USERPROFILE stays an error.
std::vector<DirFromEnv> data_home_fallbacks() { return {}; }

std::vector<DirFromEnv> profile_fallbacks() { return {}; }

std::string executable_file_name(const std::string& stem) { return stem + ".exe"; }

char path_list_separator() { return ';'; }

}  // namespace kiv::platform
