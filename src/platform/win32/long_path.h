#pragma once

// Paths of any length for the Windows file calls. Without the long-path
// setting of the machine (off by default, whatever a program's manifest
// says), the calls refuse a path of MAX_PATH (260) characters or more, and
// a directory of 248 or more; the "\\?\" form of an absolute path passes the
// system's own limit of about 32767.

#include <filesystem>
#include <string>

namespace kiv::platform::win32 {

/// The form of `path` to hand a file call: the path as it is while it is
/// short, else its absolute form (separators, "." and ".." resolved, since
/// the system resolves nothing in the long form) with the "\\?\" prefix, or
/// "\\?\UNC\" for a share. A path that already has the prefix, and one that
/// cannot be resolved, are given as they are.
std::wstring long_form(const std::filesystem::path& path);

}  // namespace kiv::platform::win32
