#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kiv::platform {

// Whether a directory or program may be trusted, in the way careful
// programs check theirs before they rely on them: who owns it and who else
// may write it. Files there could otherwise be swapped or planted by another
// local user.

/// What a path is trusted for.
enum class TrustNeed {
  /// The home and every directory below it: owned by this user and writable
  /// by nobody else (POSIX: no group or other write; Windows: the DACL lets
  /// nobody but the user, SYSTEM and Administrators write).
  own_private,
  /// A directory above the home or a program's directory, or a program: owned
  /// by this user or by the system (POSIX: root; Windows: SYSTEM,
  /// Administrators or TrustedInstaller) and writable by nobody else, except
  /// that a system-owned directory whose sticky bit keeps others from
  /// replacing what they do not own (the shared temporary directory) counts
  /// as safe.
  safe_holder,
  /// A file or directory that the user put somewhere others may write too
  /// (a project's drop file): a regular file or a directory owned by this
  /// user, whatever its rights.
  users_own,
};

/// Why a path may not be trusted, and what mends it.
struct Distrust {
  std::string fault;  // what is wrong, a phrase after the path: "is writable by others"
  std::string mend;   // a command that mends it, or what to do
};

/// Whether `path` may be trusted for `need`, looked at without following a
/// link at the path itself (a link is never trusted). None: it may.
std::optional<Distrust> why_distrusted(const std::filesystem::path& path, TrustNeed need);

}  // namespace kiv::platform
