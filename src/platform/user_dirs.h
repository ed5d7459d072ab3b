#pragma once

#include <string>
#include <vector>

namespace kiv::platform {

// Windows names a user's directories through USERPROFILE and LOCALAPPDATA.
// Other systems set neither; these are the places that stand in for them
// there. On Windows both lists are empty.

/// A directory named by an environment variable, with the path below it.
struct DirFromEnv {
  std::string variable;
  std::string below;  // relative, '/'-separated; empty for the directory itself
};

/// Where the kiv home lies when neither LOCALAPPDATA nor USERPROFILE is set,
/// in order of preference (POSIX: the XDG data home, then ~/.local/share).
std::vector<DirFromEnv> data_home_fallbacks();

/// The user's profile directory when USERPROFILE is not set (POSIX: HOME).
std::vector<DirFromEnv> profile_fallbacks();

/// The file name of the program `stem` on this system ("murl.exe" on
/// Windows, "murl" elsewhere).
std::string executable_file_name(const std::string& stem);

/// What separates the directories of PATH (':' on POSIX, ';' on Windows).
char path_list_separator();

}  // namespace kiv::platform
